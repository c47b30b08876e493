/*
 * Builds the JSON requests sent to the unlock service and reads its replies. Each request is a
 * cJSON object of string members, framed as its unformatted text, a line feed and a zero;
 * certificate and unlock data travel inside the service envelope. A reply is checked in order: its
 * "errorcode" first, mapped to a result number unless it starts with '0', then the first character
 * of "recode", which picks the kind; kinds 1 and 4 carry an enveloped "sopin" that is unwrapped
 * into the reply record. Trees, texts and byte buffers that hold secrets are wiped when they leave
 * scope.
 */
#include "service/messages.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include <cjson/cJSON.h>
#include <openssl/crypto.h>

#include "service/envelope.h"

namespace {

// Sixteen bytes need 32 digits and a zero, well inside this capacity.
constexpr int kHexCapacity = 128;

// Trees are freed with cJSON_Delete and printed texts with cJSON_free, because cJSON allocated
// both.
struct json_deleter
{
    void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

struct printed_deleter
{
    void operator()(char* text) const { cJSON_free(text); }
};
using printed_ptr = std::unique_ptr<char, printed_deleter>;

// For the unlock data object: its strings hold the service code and the keys.
void wipe_strings(cJSON* item)
{
    // Depth-first over every child, so nested string values are cleansed too; member names and
    // numbers are left as they are.
    for (cJSON* child = item ? item->child : nullptr; child; child = child->next) {
        if (child->valuestring)
            OPENSSL_cleanse(child->valuestring, std::strlen(child->valuestring));
        wipe_strings(child);
    }
}

struct secret_json_deleter
{
    void operator()(cJSON* item) const
    {
        // The wipe has to come first, because after cJSON_Delete the strings are already freed.
        wipe_strings(item);
        cJSON_Delete(item);
    }
};
using secret_json_ptr = std::unique_ptr<cJSON, secret_json_deleter>;

struct hex_text
{
    char text[kHexCapacity] = {};
    ~hex_text() { OPENSSL_cleanse(text, sizeof text); }
    bool encode(const unsigned char* bytes, int count)
    {
        int len = kHexCapacity;
        // A text shorter than two digits per byte is refused, so a cut-off key never reaches the
        // request.
        return hex_encode(bytes, count, text, &len) == 0 && len == 2 * count;
    }
};

using member_list = std::initializer_list<std::pair<const char*, const char*>>;

// Members in the order given; false when a value is missing or memory runs out.
bool add_strings(cJSON* object, member_list members)
{
    // Stops at the first missing value; members added up to that point are freed with the object
    // by its owner.
    for (const auto& [name, value] : members) {
        if (!value || !cJSON_AddStringToObject(object, name, value))
            return false;
    }
    return true;
}

json_ptr make_object(member_list members)
{
    json_ptr object(cJSON_CreateObject());
    // On any failure the object is freed here by json_ptr, and the caller gets null.
    if (!object || !add_strings(object.get(), members))
        return nullptr;
    return object;
}

// The wire form: the unformatted text, one line feed, and the zero behind it.
int frame_request(const cJSON* request, char* dest, int dest_size)
{
    if (!request || !dest || dest_size < 0)
        return -1;
    printed_ptr text(cJSON_PrintUnformatted(request));
    if (!text)
        return -1;
    const std::size_t len = std::strlen(text.get());
    // Two bytes more than the text, for the line feed and the zero: a 10-character text needs a
    // dest_size of at least 12.
    if (len + 2 > static_cast<std::size_t>(dest_size))
        return -1;
    std::memcpy(dest, text.get(), len);
    dest[len] = '\n';
    dest[len + 1] = '\0';
    return 0;
}

const char* string_member(const cJSON* object, const char* name)
{
    const cJSON* item = cJSON_GetObjectItem(object, name);
    // Null when the member is missing or not a string; the pointer stays valid only while the tree
    // lives.
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// Unwraps a reply's "sopin" into `out`; false when missing or above `limit` bytes.
bool unwrap_member(const cJSON* reply, int capacity, int limit, std::vector<unsigned char>& out,
                   int& out_len)
{
    const char* text = string_member(reply, "sopin");
    if (!text)
        return false;
    const std::size_t text_len = std::strlen(text);
    // The same limit unwrap_envelope keeps, checked here before the length is narrowed to int.
    if (text_len > static_cast<std::size_t>(kEnvelopeCapacity))
        return false;
    // Zero-filled to `capacity`, so every byte after the unwrapped length reads as zero.
    out.assign(static_cast<std::size_t>(capacity), 0);
    out_len = capacity;
    // `limit` is one below the target field's size, so the field keeps a zero at its end.
    return unwrap_envelope(text, static_cast<int>(text_len), out.data(), &out_len) == 0 &&
           out_len <= limit;
}

// Texts go in without their zero; the zero-filled record ends them.
// Copies as much of `text` as fits before the field's closing zero.
template <std::size_t N> void copy_text_field(char (&field)[N], const char* text)
{
    // At most N - 1 bytes: with N = 4 and "12345", only "123" is copied.
    std::memcpy(field, text, strnlen(text, N - 1));
}

struct wiped_bytes
{
    std::vector<unsigned char> data;
    // The whole vector is cleansed, not only the part the unwrap filled.
    ~wiped_bytes() { OPENSSL_cleanse(data.data(), data.size()); }
};

} // namespace

int build_cert_request(const char* sn, const unsigned char* cert, int cert_len, char* dest,
                       int dest_size)
{
    std::vector<char> envelope(kEnvelopeCapacity, 0);
    int envelope_len = kEnvelopeCapacity;
    // wrap_envelope refuses a certificate above kMaxEnvelopePlain bytes; its text ends in a zero,
    // so it can go in as a string member.
    if (!sn || wrap_envelope(cert, cert_len, envelope.data(), &envelope_len) != 0)
        return -1;
    json_ptr request = make_object({{"code", "3"}, {"sn", sn}, {"certinfo", envelope.data()}});
    if (!request)
        return -1;
    // The certificate request is printed to stdout before it is framed.
    dump_json(request.get());
    return frame_request(request.get(), dest, dest_size);
}

int build_unlock_request(const char* verify_code, const char* alg_type, const char* sn,
                         const unsigned char session_key[16], const unsigned char mac_key[16],
                         const unsigned char mac_iv[16], const unsigned char challenge[8],
                         char* dest, int dest_size)
{
    if (!verify_code || !alg_type || !sn || !session_key || !mac_key || !mac_iv || !challenge)
        return -1;
    hex_text session_hex, mac_key_hex, mac_iv_hex, challenge_hex;
    if (!session_hex.encode(session_key, 16) || !mac_key_hex.encode(mac_key, 16) ||
        !mac_iv_hex.encode(mac_iv, 16) || !challenge_hex.encode(challenge, 8))
        return -1;

    std::vector<char> envelope(kEnvelopeCapacity, 0);
    int envelope_len = kEnvelopeCapacity;
    {
        // This inner scope frees and wipes the unlock data and its printed text before the outer
        // request is built.
        secret_json_ptr data(cJSON_CreateObject());
        if (!data || !add_strings(data.get(), {{"verifycode", verify_code},
                                               {"sessionkey", session_hex.text},
                                               {"mackey", mac_key_hex.text},
                                               {"algtype", alg_type},
                                               {"macIv", mac_iv_hex.text},
                                               {"challengeCode", challenge_hex.text}}))
            return -1;
        // Printed into a buffer of ours, so no copy of the text is left behind
        // in freed memory when printing grows its buffer.
        wiped_bytes data_text;
        // kMaxEnvelopePlain bytes and a zero: printing fails on a longer text, so any text that
        // prints also fits wrap_envelope's limit.
        data_text.data.assign(kMaxEnvelopePlain + 1, 0);
        char* printed = reinterpret_cast<char*>(data_text.data.data());
        if (!cJSON_PrintPreallocated(data.get(), printed, kMaxEnvelopePlain + 1, 0))
            return -1;
        if (wrap_envelope(data_text.data.data(), static_cast<int>(std::strlen(printed)),
                          envelope.data(), &envelope_len) != 0)
            return -1;
    }
    // The unlock data stays out of the dump: it holds the service code and keys.
    json_ptr request = make_object({{"code", "4"}, {"sn", sn}, {"data", envelope.data()}});
    if (!request)
        return -1;
    return frame_request(request.get(), dest, dest_size);
}

int build_status_request(char* dest, int dest_size, const char* sn, const char* sopin_status,
                         const char* unlock_status)
{
    // No null checks here: add_strings fails on a missing value, and so the whole build returns
    // -1.
    json_ptr request = make_object({{"code", "5"},
                                    {"sn", sn},
                                    {"sopinstatus", sopin_status},
                                    {"unlockstatus", unlock_status}});
    if (!request)
        return -1;
    return frame_request(request.get(), dest, dest_size);
}

int parse_service_reply(service_reply* reply, const char* text)
{
    if (!reply)
        return kResultFailed;
    if (!text)
        return kResultUnreadableReply;
    // Text behind the JSON value, such as the framing line feed, does not make the parse fail.
    json_ptr root(cJSON_ParseWithOpts(text, nullptr, 0));
    if (!root)
        return kResultUnreadableReply;
    dump_json(root.get());

    const char* errorcode = string_member(root.get(), "errorcode");
    if (!errorcode)
        return kResultUnreadableReply;
    // Only the first character is looked at: "0" and "012" both pass, while "3" becomes 17 by
    // map_error_code.
    if (errorcode[0] != '0')
        return map_error_code(errorcode);

    const char* recode = string_member(root.get(), "recode");
    if (!recode)
        return kResultUnreadableReply;
    const char kind = recode[0];
    // Only the first character of recode decides the kind; whatever follows it is ignored.
    if (kind < '1' || kind > '5')
        return kResultUnknownReplyKind;

    if (kind == '1') {
        wiped_bytes sopin;
        int sopin_len = 0;
        // Kind 1 fills only sopin and returns before recode, errorcode and apdu are copied.
        if (!unwrap_member(root.get(), 1024, int{sizeof reply->sopin} - 1, sopin.data, sopin_len))
            return kResultUnreadableReply;
        std::memcpy(reply->sopin, sopin.data.data(), static_cast<std::size_t>(sopin_len));
        return kResultOk;
    }

    // Declared for every kind, but filled only for kind 4.
    wiped_bytes apdu;
    int apdu_len = 0;
    if (kind == '4' && !unwrap_member(root.get(), kEnvelopeCapacity, int{sizeof reply->apdu} - 1,
                                      apdu.data, apdu_len))
        return kResultUnreadableReply;

    // Only the start of either text is ever read: a longer one is cut to its field.
    copy_text_field(reply->recode, recode);
    copy_text_field(reply->errorcode, errorcode);
    // apdu and apdu_len are written only for kind 4; for kinds 2, 3 and 5 they keep whatever the
    // record held.
    if (kind == '4') {
        std::memcpy(reply->apdu, apdu.data.data(), static_cast<std::size_t>(apdu_len));
        reply->apdu_len = apdu_len;
    }
    return kResultOk;
}

int map_error_code(const char* text)
{
    // Read like strtol, but a long digit string must not overflow: anything
    // this large is simply "another number".
    constexpr long kLarge = 100000;
    // A null text reads as empty, so it maps to 0.
    const char* p = text ? text : "";
    // The same characters isspace() skips in the C locale: space, tab, line feed, vertical tab,
    // form feed and carriage return.
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        value = value >= kLarge ? kLarge : value * 10 + (*p - '0');
    // "-0" still maps to 0, while "-3" maps to 200.
    if (negative && value != 0)
        return 200;
    if (value == 0)
        return 0;
    if (value >= 1 && value <= 5)
        return static_cast<int>(value) + 14; // 15..19
    if (value >= 6 && value <= 15)
        return static_cast<int>(value) + 16; // 22..31
    if (value == 500)
        return 100;
    return 200;
}

// Prints a tree to stdout and checks cJSON_PrintPreallocated against cJSON_Print: with 5 spare
// bytes the print has to succeed, and with exactly the text's length it has to fail. When memory
// runs out, the whole process exits with status 1.
void dump_json(const cJSON* item)
{
    if (!item)
        return;
    // cJSON_PrintPreallocated takes a non-const item but only reads it.
    cJSON* object = const_cast<cJSON*>(item);
    char* printed = cJSON_Print(item);
    const std::size_t len = printed ? std::strlen(printed) : 0;
    // len + 5 is passed on as an int, so it has to stay within INT_MAX.
    if (printed && len > static_cast<std::size_t>(INT_MAX - 5)) {
        cJSON_free(printed);
        return;
    }
    // One spare zero byte behind each buffer, so a failed print still reads as a text.
    char* large = printed ? static_cast<char*>(std::calloc(len + 5 + 1, 1)) : nullptr;
    char* small = printed ? static_cast<char*>(std::calloc(len + 1, 1)) : nullptr;
    if (!printed || !large || !small) {
        std::fputs("Failed to allocate memory.\n", stdout);
        std::exit(1);
    }

    // Both prints are formatted (the last argument is 1), so their lengths can be compared with
    // cJSON_Print's.
    if (!cJSON_PrintPreallocated(object, large, static_cast<int>(len) + 5, 1)) {
        std::fputs("cJSON_PrintPreallocated failed!\n", stdout);
        if (std::strcmp(large, printed) != 0) {
            std::fputs("cJSON_PrintPreallocated not the same as cJSON_Print!\n", stdout);
            std::printf("cJSON_Print result:\n%s\n", printed);
            std::printf("cJSON_PrintPreallocated result:\n%s\n", large);
        }
    } else {
        std::printf("%s\n", large);
        // A buffer of exactly len bytes leaves no room for the zero, so this print is expected to
        // fail.
        if (cJSON_PrintPreallocated(object, small, static_cast<int>(len), 1)) {
            std::fputs("cJSON_PrintPreallocated failed to show error with insufficient memory!\n",
                       stdout);
            std::printf("cJSON_Print result:\n%s\n", printed);
            std::printf("cJSON_PrintPreallocated result:\n%s\n", small);
        }
    }
    cJSON_free(printed);
    std::free(large);
    std::free(small);
}
