// Writes the seed corpora: the reference service answers real requests made
// by the tool's own builders, and the replies, their envelopes and record
// splits of them become the seeds. Kinds 1 and 2, which that service never
// sends, and a server error are made the same way it makes its replies.
//
//   fuzz_make_corpus [CORPUS_DIR]      default: tests/fuzz/corpus
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "fuzz_checks.h"
#include "reply_path.h"
#include "service/envelope.h"
#include "service/messages.h"
#include "testbed/service/request_handler.h"
#include "testbed/service/service_store.h"

namespace fs = std::filesystem;

namespace {

// The same sixteen-character padded serial the token emulator reports.
const char kSerial[] = "DEMO0001        ";
// Fixed key, IV and challenge bytes, so every unlock request, and hence every seed built from its
// reply, is reproducible.
const unsigned char kSessionKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                       0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
const unsigned char kMacKey[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                                   0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
const unsigned char kMacIv[16] = {0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09, 0x08,
                                  0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00};
const unsigned char kChallenge[8] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};

// Any failure ends the program with status 1, so a partial corpus is never reported as written.
[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "fuzz_make_corpus: %s\n", what.c_str());
    std::exit(1);
}

// Reads the whole file as bytes; a missing file is fatal.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        fail("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_seed(const fs::path& dir, const std::string& name, const std::string& bytes)
{
    fs::create_directories(dir);
    // Truncates, so running the tool again replaces each seed rather than appending to it.
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        fail("cannot write " + (dir / name).string());
}

// The member's text is copied into the returned string while `root` is still alive. A missing or
// non-string member is fatal.
std::string string_member(const std::string& json, const char* name)
{
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(json.c_str()), cJSON_Delete);
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root.get(), name);
    if (!cJSON_IsString(item))
        fail("no string \"" + std::string(name) + "\" in " + json);
    return item->valuestring;
}

// Wraps `plain` under the configured key; a text the wrapper refuses is fatal.
std::string envelope_of(const std::string& plain)
{
    std::vector<char> out(kEnvelopeCapacity);
    int len = kEnvelopeCapacity;
    if (wrap_envelope(reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()), out.data(), &len) != 0)
        fail("wrap_envelope failed");
    return std::string(out.data(), static_cast<size_t>(len));
}

// Used only to confirm the unlock command inside a real reply has the length expected of it.
size_t unwrapped_length(const std::string& envelope)
{
    std::vector<unsigned char> out(kEnvelopeCapacity);
    int len = kEnvelopeCapacity;
    if (unwrap_envelope(envelope.data(), static_cast<int>(envelope.size()), out.data(), &len) != 0)
        fail("unwrap_envelope failed");
    return static_cast<size_t>(len);
}

// A reply as the reference service prints it: unformatted, then a line feed.
std::string reply_text(const char* errorcode, const char* recode, const char* sopin)
{
    // `errorcode` is always present; `recode` and `sopin` are added only when given, and a null
    // leaves the member out.
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> reply(cJSON_CreateObject(), cJSON_Delete);
    cJSON_AddStringToObject(reply.get(), "errorcode", errorcode);
    if (recode)
        cJSON_AddStringToObject(reply.get(), "recode", recode);
    if (sopin)
        cJSON_AddStringToObject(reply.get(), "sopin", sopin);
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(reply.get()),
                                                      cJSON_free);
    if (!text)
        fail("cannot print a reply");
    return std::string(text.get()) + "\n";
}

// A reference service running in this process on a store in a fresh temporary folder, which the
// destructor removes. `ctx` points at this object's own `key` and `store`, so the object is used
// in place.
struct reference_service
{
    fs::path folder;
    unsigned char key[16] = {};
    service_store store;
    service_context ctx;

    reference_service()
    {
        char name[] = "/tmp/lumora-corpus-XXXXXX";
        // mkdtemp replaces the X's in `name` itself, so the folder path is read from `name`
        // afterwards.
        if (!mkdtemp(name))
            fail("cannot make a temporary folder");
        folder = name;
        decode_service_key(kFuzzServiceKey, key);
        std::string error;
        if (open_store((folder / "service.db").string(), store, error) != 0)
            fail(error);
        ctx.key = key;
        ctx.store = &store;
        ctx.outbox = (folder / "outbox").string();
    }
    ~reference_service() { fs::remove_all(folder); }

    // `request` as the builders leave it: the text and its line feed.
    std::string answer(const std::vector<char>& request)
    {
        // The builders' buffers are zero-filled, so strlen finds the text's end. The line feed is
        // checked and then left off the length handed to the handler.
        size_t len = std::strlen(request.data());
        if (len == 0 || request[len - 1] != '\n')
            fail("a request without its line feed");
        request_outcome outcome;
        // The current time is passed as the request time; the outcome record is not used.
        return handle_request(ctx, request.data(), len - 1, std::time(nullptr), outcome);
    }

    // The service code of the last registration, from the outbox.
    std::string issued_code()
    {
        // The code is taken from after the last tab in the outbox, which belongs to the latest
        // registration. An outbox too short to hold a full code after it is fatal.
        std::string outbox = read_file(ctx.outbox);
        size_t tab = outbox.rfind('\t');
        if (tab == std::string::npos || outbox.size() < tab + 1 + kServiceCodeLength)
            fail("no service code in the outbox");
        return outbox.substr(tab + 1, kServiceCodeLength);
    }
};

// The request is built into a zero-filled buffer of kLargeRequestSize, which answer relies on to
// find its end.
std::vector<char> unlock_request(const std::string& code, const char* serial)
{
    std::vector<char> request(kLargeRequestSize, 0);
    if (build_unlock_request(code.c_str(), "AES", serial, kSessionKey, kMacKey, kMacIv, kChallenge,
                             request.data(), kLargeRequestSize) != 0)
        fail("build_unlock_request failed");
    return request;
}

} // namespace

int main(int argc, char** argv)
{
    const fs::path corpus =
        argc > 1 ? fs::path(argv[1]) : fs::path(LUMORA_SOURCE_DIR) / "tests/fuzz/corpus";
    fuzz_setup();
    // The request builder dumps request "3" to standard output.
    if (!std::freopen("/dev/null", "w", stdout))
        fail("cannot silence standard output");

    reference_service service;
    const std::string cert =
        read_file(fs::path(LUMORA_SOURCE_DIR) / "tests/service/vectors/token_cert.der");

    std::vector<char> cert_request(kLargeRequestSize, 0);
    if (build_cert_request(kSerial, reinterpret_cast<const unsigned char*>(cert.data()),
                           static_cast<int>(cert.size()), cert_request.data(),
                           kLargeRequestSize) != 0)
        fail("build_cert_request failed");
    // Registration must come first: it puts the code into the outbox that the unlock requests use.
    const std::string registered = service.answer(cert_request);
    const std::string code = service.issued_code();

    // The order is deliberate. A wrong code is tried before the valid unlock, and the same code is
    // sent again after the status request, so that last reply is the one saved as the code-void
    // seed.
    const std::string wrong_code = service.answer(unlock_request("ZZZZZZ", kSerial));
    const std::string unlock = service.answer(unlock_request(code, kSerial));
    const std::string unknown_serial = service.answer(unlock_request(code, "NOSUCHSERIAL"));
    std::vector<char> status_request(kStatusRequestSize, 0);
    if (build_status_request(status_request.data(), kStatusRequestSize, kSerial, "0", "0") != 0)
        fail("build_status_request failed");
    const std::string status = service.answer(status_request);
    const std::string code_void = service.answer(unlock_request(code, kSerial));
    std::vector<char> unknown_request(kStatusRequestSize, 0);
    // A request of a kind the builders never make, answered with the reply saved as the malformed
    // seed.
    std::strcpy(unknown_request.data(), "{\"code\":\"9\",\"sn\":\"DEMO0001\"}\n");
    const std::string malformed = service.answer(unknown_request);

    // The unlock reply's `sopin` envelope carries the unlock command, which must unwrap to 29
    // bytes.
    const std::string command_envelope = string_member(unlock, "sopin");
    if (unwrapped_length(command_envelope) != 29)
        fail("the unlock command is not 29 bytes");
    const std::string sopin_envelope = envelope_of("12345678");
    // Kind 1 carries a wrapped PIN text, and kind 2 has no `sopin` member at all.
    const std::string kind1 = reply_text("0", "1", sopin_envelope.c_str());
    const std::string kind2 = reply_text("0", "2", nullptr);
    // A server error has only an `errorcode` member.
    const std::string server_error = reply_text("500", nullptr, nullptr);

    // The entries refer to the strings above, which stay alive for the whole of main.
    const struct
    {
        const char* name;
        const std::string& text;
    } replies[] = {
        {"kind1-sopin", kind1},           {"kind2", kind2},
        {"kind3-registered", registered}, {"kind4-unlock-command", unlock},
        {"kind5-status", status},         {"error1-no-registration", unknown_serial},
        {"error2-malformed", malformed},  {"error3-wrong-code", wrong_code},
        {"error4-code-void", code_void},  {"error500", server_error},
    };
    // What a hostile service might send: values at and past every limit the
    // reader has (the unlock step's 100 bytes, the record's fields, the reply
    // buffer of 2048 bytes).
    const std::string command_100 =
        reply_text("0", "4", envelope_of(std::string(100, 'C')).c_str());
    // 100 and 101 bytes of command sit on either side of the unlock step's 100-byte buffer, and
    // 1025 is one byte past the 1024-byte unwrap capacity.
    const std::string command_101 =
        reply_text("0", "4", envelope_of(std::string(101, 'C')).c_str());
    const std::string command_1025 =
        reply_text("0", "4", envelope_of(std::string(1025, 'C')).c_str());
    const std::string sopin_129 = reply_text("0", "1", envelope_of(std::string(129, 'P')).c_str());
    // A `recode` of ten characters, past what the record's field is meant to hold.
    const std::string long_recode = reply_text("0", "3333333333", nullptr);
    std::string beyond_buffer = unlock;
    // Inserting 2100 spaces after the opening brace keeps the JSON valid while pushing the text
    // past the 2048-byte reply buffer.
    beyond_buffer.insert(1, 2100, ' ');
    // Each reply becomes two seeds: the raw text for the parser target, and the text as one TLS
    // record for the reply-path target.
    for (const auto& reply : replies) {
        write_seed(corpus / "service_reply", reply.name, reply.text);
        std::string script;
        append_record(script, reply.text);
        write_seed(corpus / "reply_path", reply.name, script);
    }

    const struct
    {
        const char* name;
        const std::string& text;
    } limits[] = {
        {"kind4-command-100", command_100},   {"kind4-command-101", command_101},
        {"kind4-command-1025", command_1025}, {"kind1-sopin-129", sopin_129},
        {"kind3-recode-10", long_recode},     {"kind4-beyond-buffer", beyond_buffer},
    };
    for (const auto& reply : limits) {
        write_seed(corpus / "service_reply", reply.name, reply.text);
        std::string script;
        append_record(script, reply.text);
        write_seed(corpus / "reply_path", reply.name, script);
    }

    // The unlock command's reply cut where TLS may cut it.
    const size_t half = unlock.size() / 2;
    std::string two_records, would_block, cut_by_error, unterminated;
    append_record(two_records, unlock.substr(0, half));
    append_record(two_records, unlock.substr(half));
    append_record(would_block, unlock.substr(0, half));
    append_marker(would_block, kWouldBlock);
    append_record(would_block, unlock.substr(half));
    append_record(cut_by_error, unlock.substr(0, half));
    append_marker(cut_by_error, kReadFails);
    append_record(unterminated, unlock.substr(0, unlock.size() - 1));
    write_seed(corpus / "reply_path", "kind4-two-records", two_records);
    write_seed(corpus / "reply_path", "kind4-would-block", would_block);
    write_seed(corpus / "reply_path", "kind4-read-fails", cut_by_error);
    write_seed(corpus / "reply_path", "kind4-no-line-feed", unterminated);
    // An empty script: the peer closes without sending anything.
    write_seed(corpus / "reply_path", "closed-at-once", "");

    // The certificate envelope is taken from the request, since the service never sends one back.
    const std::string cert_envelope = string_member(cert_request.data(), "certinfo");
    const std::string empty_envelope = envelope_of("");
    const struct
    {
        const char* name;
        const std::string& text;
    } envelopes[] = {
        {"unlock-command", command_envelope},
        {"sopin", sopin_envelope},
        {"certificate", cert_envelope},
        {"empty", empty_envelope},
    };
    // Every envelope also seeds the base64 target, because an envelope is a base64 text.
    for (const auto& envelope : envelopes) {
        write_seed(corpus / "unwrap_envelope", envelope.name, envelope.text);
        write_seed(corpus / "base64_decode", envelope.name, envelope.text);
    }
    // The largest plain text the wrapper accepts, at the limit of the envelope capacity.
    write_seed(corpus / "unwrap_envelope", "largest",
               envelope_of(std::string(kMaxEnvelopePlain, 'L')));
    // Hand-written base64 texts: whole, with one and two pad characters, and with a line break,
    // none of which is canonical except the first.
    write_seed(corpus / "base64_decode", "three-bytes", "YWJj");
    write_seed(corpus / "base64_decode", "one-pad", "YWI=");
    write_seed(corpus / "base64_decode", "two-pads", "YQ==");
    write_seed(corpus / "base64_decode", "line-break", "YWJj\nYWJj");

    std::fprintf(stderr, "fuzz_make_corpus: seeds written under %s\n", corpus.c_str());
    return 0;
}
