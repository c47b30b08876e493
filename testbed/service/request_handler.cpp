/*
 * Turns one line of the unlock protocol into one reply line. handle_request bounds and parses the
 * JSON, checks the request code and serial, then dispatches "3" to certificate registration, "4"
 * to the unlock command and "5" to the status report. Each handler answers through
 * request_context, which records errorcode and detail for the log; the reply carries only
 * errorcode, recode and, for a granted "4", the wrapped command. Database steps run inside a
 * store_transaction, so a failed step rolls back. Unwrapped bytes, unlock data, keys and codes are
 * wiped after use.
 */
#include "testbed/service/request_handler.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <cjson/cJSON.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "platform/private_file.h"
#include "service/envelope.h"
#include "testbed/pin_hash.h"
#include "testbed/service/refservice_config.h"
#include "testbed/unlock_command.h"

namespace {

// Caps the request code copied into the log outcome, so an oversized "code" value cannot bloat the
// log line.
constexpr std::size_t kLoggedCodeLength = 8;

struct json_deleter
{
    void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

// Follows next across siblings and recurses into child, so value strings in nested objects and
// arrays are zeroed at any depth.
void wipe_strings(cJSON* item)
{
    for (; item; item = item->next) {
        if (item->valuestring)
            OPENSSL_cleanse(item->valuestring, std::strlen(item->valuestring));
        wipe_strings(item->child);
    }
}

// The unlock data carries the service code and the token's keys.
struct wiping_json_deleter
{
    void operator()(cJSON* item) const
    {
        wipe_strings(item);
        cJSON_Delete(item);
    }
};
using secret_json_ptr = std::unique_ptr<cJSON, wiping_json_deleter>;

// A byte buffer that is wiped when it goes.
struct secret_bytes
{
    std::vector<unsigned char> data;
    // The buffer is zero-filled to n bytes and keeps that size. Copying is deleted, so one owner
    // does the wiping.
    explicit secret_bytes(std::size_t n) : data(n) {}
    ~secret_bytes() { OPENSSL_cleanse(data.data(), data.size()); }
    secret_bytes(const secret_bytes&) = delete;
    secret_bytes& operator=(const secret_bytes&) = delete;
};

// Returns null for an absent member or a non-string. Names match case-sensitively, so "SN" is not
// "sn".
const char* string_member(const cJSON* object, const char* name)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) && item->valuestring ? item->valuestring : nullptr;
}

// recode is left out while it is empty, which is the case for requests rejected before their code
// is known. Example: errorcode "2" with recode "4" gives {"errorcode":"2","recode":"4"} and a line
// feed.
std::string make_reply(const std::string& errorcode, const std::string& recode,
                       const char* sopin = nullptr)
{
    json_ptr reply(cJSON_CreateObject());
    if (!reply || !cJSON_AddStringToObject(reply.get(), "errorcode", errorcode.c_str()) ||
        (!recode.empty() && !cJSON_AddStringToObject(reply.get(), "recode", recode.c_str())) ||
        (sopin && !cJSON_AddStringToObject(reply.get(), "sopin", sopin)))
        return "{\"errorcode\":\"500\"}\n";
    char* text = cJSON_PrintUnformatted(reply.get());
    if (!text)
        return "{\"errorcode\":\"500\"}\n";
    std::string out = std::string(text) + "\n";
    cJSON_free(text);
    return out;
}

bool valid_serial(const char* sn)
{
    // sn must be non-null. The printable range also excludes tab and line feed, which keeps the
    // outbox's tab-separated line intact.
    std::size_t len = std::strlen(sn);
    if (len == 0 || len > kMaxSerialLength)
        return false;
    // Printable only: the serial goes into log lines and the outbox as it is.
    for (std::size_t i = 0; i < len; ++i)
        if (sn[i] < 0x20 || sn[i] > 0x7E)
            return false;
    return true;
}

// cJSON ends its texts at a NUL, so "A\u0000B" would read as "A": such a text
// is looked for in the raw request instead, escaped or not.
bool holds_nul_text(const char* text, std::size_t len)
{
    bool in_string = false;
    for (std::size_t i = 0; i < len; ++i) {
        const char c = text[i];
        if (!in_string) {
            in_string = c == '"';
        } else if (c == '\0') {
            return true;
        } else if (c == '"') {
            in_string = false;
        } else if (c == '\\' && i + 1 < len) {
            if (text[i + 1] == 'u' && len - i >= 6 && std::memcmp(text + i + 2, "0000", 4) == 0)
                return true;
            ++i; // the escaped character
        }
    }
    return false;
}

// Unwraps an envelope member into `out`. False when missing, too long or not unwrappable.
bool unwrap_member(const service_context& ctx, const char* text, secret_bytes& out, int& out_len)
{
    // The length is checked before the cast to int. out_len goes in as the buffer size, and
    // callers use it afterwards as the unwrapped length.
    std::size_t len = std::strlen(text);
    if (len > static_cast<std::size_t>(kEnvelopeCapacity))
        return false;
    out_len = static_cast<int>(out.data.size());
    return unwrap_envelope_with_key(ctx.key, text, static_cast<int>(len), out.data.data(),
                                    &out_len) == 0;
}

// Returns 0 or an errno value.
int append_outbox_line(const std::string& path, const std::string& line)
{
    // The 0600 mode applies only when the file is created. O_NOFOLLOW refuses a symbolic link in
    // the last path part.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    // An outbox made wider before would show every code to other users.
    if (const int err = platform::KeepToOwner(fd); err != 0) {
        close(fd);
        return err;
    }
    // One write, so that lines of two processes never interleave.
    ssize_t n = write(fd, line.data(), line.size());
    // A short write counts as EIO, and a close error is reported only when nothing failed earlier.
    int err = n < 0 ? errno : n != static_cast<ssize_t>(line.size()) ? EIO : 0;
    if (close(fd) != 0 && err == 0)
        err = errno;
    return err;
}

// Holds the per-request state shared by the three handlers. recode stays empty until
// handle_request accepts the request code. detail reaches only the log, never the client.
struct request_context
{
    service_context& ctx;
    int64_t now;
    request_outcome& outcome;
    std::string recode;

    std::string fail(const char* errorcode, const std::string& detail)
    {
        return answer(errorcode, detail, nullptr);
    }
    std::string ok(const std::string& detail, const char* sopin = nullptr)
    {
        return answer("0", detail, sopin);
    }
    std::string answer(const char* errorcode, const std::string& detail, const char* sopin)
    {
        outcome.errorcode = errorcode;
        outcome.detail = detail;
        return make_reply(errorcode, recode, sopin);
    }
};

std::string register_certificate(request_context& rq, const std::string& serial,
                                 const cJSON* request)
{
    const char* certinfo = string_member(request, "certinfo");
    if (!certinfo)
        return rq.fail(kErrorMalformed, "certinfo missing");
    secret_bytes cert(kEnvelopeCapacity);
    int cert_len = 0;
    if (!unwrap_member(rq.ctx, certinfo, cert, cert_len))
        return rq.fail(kErrorMalformed, "certinfo is not an envelope");
    // d2i_X509 advances p past the bytes it parsed. Requiring p to land exactly on the end rejects
    // a certificate followed by extra bytes.
    const unsigned char* p = cert.data.data();
    X509* x509 = d2i_X509(nullptr, &p, cert_len);
    bool whole = x509 && p == cert.data.data() + cert_len;
    X509_free(x509);
    if (!whole)
        return rq.fail(kErrorMalformed, "certinfo is not an X.509 certificate");

    char code[kServiceCodeLength + 1] = {};
    code_record rec;
    if (!make_service_code(code) || !make_code_record(code, rq.now, rec))
        return rq.fail(kErrorInternal, "no random bytes");
    {
        // The block closes the transaction before the outbox is touched. On failure the destructor
        // rolls back, so the registration and the code are stored together or not at all, and no
        // line is written for an uncommitted code.
        store_transaction t(*rq.ctx.store);
        if (!t.begun() ||
            !store_registration(*rq.ctx.store, serial, cert.data.data(),
                                static_cast<std::size_t>(cert_len), rec, rq.now) ||
            !t.commit()) {
            OPENSSL_cleanse(code, sizeof code);
            return rq.fail(kErrorInternal, "database error");
        }
    }
    // The line holds the plain code, so it is wiped right after the single append.
    std::string line = serial + "\t" + code + "\n";
    int err = append_outbox_line(rq.ctx.outbox, line);
    OPENSSL_cleanse(line.data(), line.size());
    if (err != 0) {
        OPENSSL_cleanse(code, sizeof code);
        // A code nobody can learn must not stay valid; should this fail too,
        // the 500 still tells the client to register again.
        (void)void_code(*rq.ctx.store, serial);
        return rq.fail(kErrorInternal, "outbox not written: " + std::string(std::strerror(err)));
    }
    if (rq.ctx.console) {
        std::fprintf(rq.ctx.console, "service code for %s: %s\n", serial.c_str(), code);
        std::fflush(rq.ctx.console);
    }
    OPENSSL_cleanse(code, sizeof code);
    return rq.ok("registered, code issued");
}

bool hex_member(const cJSON* object, const char* name, unsigned char* out, std::size_t len)
{
    const char* text = string_member(object, name);
    return text && decode_hex(text, out, len);
}

std::string issue_unlock_command(request_context& rq, const std::string& serial,
                                 const cJSON* request)
{
    const char* data = string_member(request, "data");
    if (!data)
        return rq.fail(kErrorMalformed, "data missing");
    secret_bytes plain(kEnvelopeCapacity);
    int plain_len = 0;
    if (!unwrap_member(rq.ctx, data, plain, plain_len))
        return rq.fail(kErrorMalformed, "data is not an envelope");
    // The explicit length keeps the parse inside the unwrapped bytes. The wiping pointer clears
    // the key strings when it goes.
    secret_json_ptr unlock_data(cJSON_ParseWithLength(
        reinterpret_cast<const char*>(plain.data.data()), static_cast<std::size_t>(plain_len)));
    if (!cJSON_IsObject(unlock_data.get()))
        return rq.fail(kErrorMalformed, "data is not a JSON object");

    unlock_material m{};
    const char* typed = string_member(unlock_data.get(), "verifycode");
    const char* alg = string_member(unlock_data.get(), "algtype");
    // All of these must be present before the store is touched. On any gap, whatever was already
    // decoded into m is wiped.
    bool well_formed = typed && alg && std::strcmp(alg, "AES") == 0 &&
                       hex_member(unlock_data.get(), "sessionkey", m.session_key, 16) &&
                       hex_member(unlock_data.get(), "mackey", m.mac_key, 16) &&
                       hex_member(unlock_data.get(), "macIv", m.mac_iv, 16) &&
                       hex_member(unlock_data.get(), "challengeCode", m.challenge, 8);
    if (!well_formed) {
        OPENSSL_cleanse(&m, sizeof m);
        return rq.fail(kErrorMalformed, "unlock data incomplete or not AES");
    }

    code_record rec;
    code_verdict verdict = code_verdict::void_code;
    {
        store_transaction t(*rq.ctx.store);
        // found is -1 when the transaction did not begin or the lookup failed, 0 for an unknown
        // serial, and 1 with rec loaded.
        int found = t.begun() ? load_code(*rq.ctx.store, serial, rec) : -1;
        if (found == 0) {
            OPENSSL_cleanse(&m, sizeof m);
            return rq.fail(kErrorNoRegistration, "no registration");
        }
        if (found > 0)
            verdict = check_service_code(rec, typed, std::strlen(typed), rq.now, rq.ctx.rules);
        // The try counts before any answer leaves.
        if (found < 0 || !save_code_state(*rq.ctx.store, serial, rec) || !t.commit()) {
            OPENSSL_cleanse(&m, sizeof m);
            return rq.fail(kErrorInternal, "database error");
        }
    }
    if (verdict == code_verdict::void_code) {
        OPENSSL_cleanse(&m, sizeof m);
        return rq.fail(kErrorCodeVoid, "code void");
    }
    if (verdict == code_verdict::wrong) {
        OPENSSL_cleanse(&m, sizeof m);
        // rec.wrong_tries already includes this try, so the second wrong code with a limit of 5
        // reads "try 2 of 5".
        return rq.fail(kErrorWrongCode, "wrong code, try " + std::to_string(rec.wrong_tries) +
                                            " of " + std::to_string(rq.ctx.rules.max_wrong_tries));
    }

    // m is wiped as soon as the command exists. The command bytes are wiped whether or not
    // wrapping worked.
    std::vector<uint8_t> command = build_unlock_command(m);
    OPENSSL_cleanse(&m, sizeof m);
    std::vector<char> envelope(kEnvelopeCapacity);
    int envelope_len = kEnvelopeCapacity;
    bool wrapped = !command.empty() && wrap_envelope_with_key(rq.ctx.key, command.data(),
                                                              static_cast<int>(command.size()),
                                                              envelope.data(), &envelope_len) == 0;
    OPENSSL_cleanse(command.data(), command.size());
    if (!wrapped)
        return rq.fail(kErrorInternal, "unlock command not built");
    return rq.ok("unlock command issued, use " + std::to_string(rec.right_uses) + " of " +
                     std::to_string(rq.ctx.rules.max_right_uses),
                 envelope.data());
}

std::string record_status(request_context& rq, const std::string& serial, const cJSON* request)
{
    // Each flag must be exactly the string "0" or "1"; a missing member or a JSON number fails.
    const char* sopin = string_member(request, "sopinstatus");
    const char* unlock = string_member(request, "unlockstatus");
    auto flag = [](const char* s) {
        return s && (std::strcmp(s, "0") == 0 || std::strcmp(s, "1") == 0);
    };
    if (!flag(sopin) || !flag(unlock))
        return rq.fail(kErrorMalformed, "sopinstatus or unlockstatus not \"0\" or \"1\"");

    // The transaction lasts to the end of the function, so every failing return rolls back both
    // the report and the voiding.
    store_transaction t(*rq.ctx.store);
    code_record rec;
    int found = t.begun() ? load_code(*rq.ctx.store, serial, rec) : -1;
    if (found == 0)
        return rq.fail(kErrorNoRegistration, "no registration");
    // The report ends the unlock, and with it the code.
    if (found < 0 || !add_status_report(*rq.ctx.store, serial, sopin, unlock, rq.now) ||
        !void_code(*rq.ctx.store, serial) || !t.commit())
        return rq.fail(kErrorInternal, "database error");
    return rq.ok(std::string("status recorded: sopinstatus ") + sopin + ", unlockstatus " + unlock);
}

} // namespace

// Quote and backslash are escaped too, so the result can sit inside a quoted log field. Example: a
// line feed becomes \x0A and a quote becomes \x22.
std::string printable(const std::string& text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c <= 0x7E && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string handle_request(service_context& ctx, const char* text, std::size_t len, int64_t now,
                           request_outcome& outcome)
{
    outcome = request_outcome{};
    request_context rq{ctx, now, outcome, {}};
    if (len > kMaxRequestSize)
        return rq.fail(kErrorMalformed, "request too long");
    json_ptr request(cJSON_ParseWithLength(text, len));
    if (!cJSON_IsObject(request.get()))
        return rq.fail(kErrorMalformed, "not a JSON object");

    const char* code = string_member(request.get(), "code");
    const char* sn = string_member(request.get(), "sn");
    // code and sn are copied before validation, so rejected requests are still logged with them.
    if (code)
        outcome.code = std::string(code).substr(0, kLoggedCodeLength);
    if (sn)
        outcome.serial = std::string(sn).substr(0, kMaxSerialLength);
    bool known = code && (std::strcmp(code, "3") == 0 || std::strcmp(code, "4") == 0 ||
                          std::strcmp(code, "5") == 0);
    // recode is set only once the code is known, so an unknown code is never echoed back.
    if (!known)
        return rq.fail(kErrorMalformed, code ? "unknown request code" : "code missing");
    rq.recode = code;
    // This runs after recode is set, so the rejection still carries it. A "3" followed by an
    // escaped NUL passes the known-code check and is stopped here.
    if (holds_nul_text(text, len))
        return rq.fail(kErrorMalformed, "a text holds a NUL character");
    if (!sn || !valid_serial(sn))
        return rq.fail(kErrorMalformed, "sn missing, empty, too long or not printable");

    const std::string serial(sn);
    // code is exactly one character here. Anything other than 3 or 4 is 5.
    switch (code[0]) {
    case '3':
        return register_certificate(rq, serial, request.get());
    case '4':
        return issue_unlock_command(rq, serial, request.get());
    default:
        return record_status(rq, serial, request.get());
    }
}
