/*
 * Holds one check per fuzz target, each running a single input through the real decoder, envelope
 * or reply parser and returning a description of the first broken property, or an empty string.
 * The destination blocks are heap-allocated at exactly their capacity and pre-filled with
 * kUntouched. A sanitizer then reports writes past the end, and the check itself detects writes a
 * refused call made. fuzz_setup must run first, because the envelope functions depend on the
 * service configuration and key it installs.
 */
#include "fuzz_checks.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <syslog.h>

#include "service/envelope.h"
#include "service/messages.h"
#include "service/settings.h"
#include "trace/trace.h"

namespace {

// Fills destinations before a call, to see whether a failing call wrote.
constexpr unsigned char kUntouched = 0xA5;

// Only is_canonical_base64 uses this. '=' is not in it, so padded texts never count as canonical
// and skip the round trip.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Heap blocks of exactly `n` bytes, so a write one past the end is a report.
std::unique_ptr<unsigned char[]> exact_block(int n)
{
    // `n` must not be negative; a zero `n` gives an empty block that any write overruns.
    std::unique_ptr<unsigned char[]> block(new unsigned char[static_cast<size_t>(n)]);
    std::memset(block.get(), kUntouched, static_cast<size_t>(n));
    return block;
}

bool untouched(const unsigned char* p, int n)
{
    for (int i = 0; i < n; ++i)
        if (p[i] != kUntouched)
            return false;
    return true;
}

// The full set of results a check accepts from the reply parser and the error mapper: 0, 15 to 19,
// 22 to 31, 100 and 200.
bool is_mapped_result(int r)
{
    return r == 0 || (r >= 15 && r <= 19) || (r >= 22 && r <= 31) || r == 100 || r == 200;
}

// Canonical here means a length that is a multiple of four with every character in kAlphabet. For
// example, "YWJj" qualifies, while "YWI=" and "YWJj\nYWJj" do not.
bool is_canonical_base64(const char* text, int len)
{
    if (len % 4 != 0)
        return false;
    for (int i = 0; i < len; ++i)
        if (text[i] == '\0' || !std::strchr(kAlphabet, text[i]))
            return false;
    return true;
}

// Joins a message and a number with one space, as in "base64_decode gave -1".
std::string with_number(const char* what, long long n)
{
    return std::string(what) + " " + std::to_string(n);
}

} // namespace

// Must run before any check or seed builder, because envelope wrapping and unwrapping use the key
// set here.
void fuzz_setup()
{
    service_config config;
    config.host = "localhost";
    config.key = kFuzzServiceKey;
    // Any small trust file: no handshake is made, but the system store would
    // be read on every channel.
    config.ca_file = LUMORA_FUZZ_DIR "/trust.pem";
    set_service_config(config);
    // The trace file is only written when it is a regular file.
    set_trace_file("/dev/null");
    // Masks only the priorities above LOG_INFO, that is, debug lines.
    setlogmask(LOG_UPTO(LOG_INFO));
}

// An empty problem means the input passed. Anything else aborts, so libFuzzer stores the input.
void abort_on(const std::string& problem)
{
    if (problem.empty())
        return;
    std::fprintf(stderr, "fuzz check failed: %s\n", problem.c_str());
    std::abort();
}

std::string check_base64_decode(const uint8_t* data, size_t size)
{
    // Larger inputs are skipped and count as passing.
    if (size > INT_MAX / 6)
        return {};
    const char* text = reinterpret_cast<const char*>(data);
    const int k = static_cast<int>(size);
    // The capacity the decoder must accept for k characters: k = 4 gives (24 + 7) / 8 = 3, and k =
    // 5 gives 37 / 8 = 4.
    const int needed = (6 * k + 7) / 8;

    auto out = exact_block(needed);
    int len = needed;
    // `len` is the capacity going in and the decoded length coming out.
    int r = base64_decode(text, k, out.get(), &len);
    if (r != 0)
        return with_number("base64_decode refused a capacity of (6k+7)/8 with", r);
    // With k = 0 the capacity is 0, so the reported length must stay 0.
    if (k == 0)
        return len == needed ? std::string{} : "an empty text changed the length";
    if (len < 0 || len > needed)
        return with_number("base64_decode reported a length outside the capacity:", len);

    // One byte less than that capacity must be refused with -1. The call must report the capacity
    // it needed and leave the block untouched.
    if (needed > 0) {
        auto small = exact_block(needed - 1);
        int small_len = needed - 1;
        if (base64_decode(text, k, small.get(), &small_len) != -1)
            return "base64_decode accepted a capacity below (6k+7)/8";
        if (small_len != needed)
            return with_number("base64_decode asked for a capacity of", small_len);
        if (!untouched(small.get(), needed - 1))
            return "base64_decode wrote into a destination it refused";
    }

    if (is_canonical_base64(text, k)) {
        // One byte beyond k for the encoder's terminator. The encoded length must still be exactly
        // k, and its bytes must equal the input.
        std::vector<char> again(static_cast<size_t>(k) + 1);
        int again_len = k + 1;
        if (base64_encode(out.get(), len, again.data(), &again_len) != 0 || again_len != k ||
            std::memcmp(again.data(), text, static_cast<size_t>(k)) != 0)
            return "a canonical text did not encode back to itself";
    }
    return {};
}

std::string check_unwrap_envelope(const uint8_t* data, size_t size)
{
    // Inputs that do not fit an int length are skipped.
    if (size > INT_MAX)
        return {};
    const char* text = reinterpret_cast<const char*>(data);
    const int k = static_cast<int>(size);

    auto full = exact_block(kEnvelopeCapacity);
    int full_len = kEnvelopeCapacity;
    int r = unwrap_envelope(text, k, full.get(), &full_len);
    // A refusal must leave both the length and every byte of the destination as they were.
    if (r == -1) {
        if (full_len != kEnvelopeCapacity || !untouched(full.get(), kEnvelopeCapacity))
            return "a failed unwrap wrote its outputs";
        return {};
    }
    if (r != 0)
        return with_number("unwrap_envelope gave", r);
    if (full_len < 0 || full_len > kEnvelopeCapacity)
        return with_number("unwrap_envelope reported a length outside the capacity:", full_len);

    // The kind-1 capacity: the same bytes when they fit, a clean refusal when not.
    constexpr int kSmall = 1024;
    auto small = exact_block(kSmall);
    int small_len = kSmall;
    int small_r = unwrap_envelope(text, k, small.get(), &small_len);
    // A result of at most kSmall bytes must come out identical in the smaller block. A longer one
    // must be refused without writing.
    if (full_len <= kSmall) {
        if (small_r != 0 || small_len != full_len ||
            std::memcmp(small.get(), full.get(), static_cast<size_t>(full_len)) != 0)
            return "the result changed with a capacity that still fits it";
    } else if (small_r != -1 || small_len != kSmall || !untouched(small.get(), kSmall)) {
        return "a result above the capacity was not refused cleanly";
    }

    // Only plain texts the wrapper accepts are wrapped again. The new envelope must unwrap to the
    // same bytes and length.
    if (full_len <= kMaxEnvelopePlain) {
        std::vector<char> envelope(kEnvelopeCapacity);
        int envelope_len = kEnvelopeCapacity;
        if (wrap_envelope(full.get(), full_len, envelope.data(), &envelope_len) != 0)
            return with_number("wrap_envelope refused a plain text of", full_len);
        auto again = exact_block(kEnvelopeCapacity);
        int again_len = kEnvelopeCapacity;
        if (unwrap_envelope(envelope.data(), envelope_len, again.get(), &again_len) != 0 ||
            again_len != full_len ||
            std::memcmp(again.get(), full.get(), static_cast<size_t>(full_len)) != 0)
            return "wrapping the result and unwrapping it again gave other bytes";
    }
    return {};
}

std::string check_service_reply(const uint8_t* data, size_t size)
{
    // The reply buffer holds a text up to its first zero byte.
    const std::string text(reinterpret_cast<const char*>(data), size);
    // On the heap so an overrun past the record's end is reported. The record is zeroed first so a
    // failing parse can be checked for having written nothing.
    auto reply = std::make_unique<service_reply>();
    std::memset(reply.get(), 0, sizeof *reply);
    const service_reply zero{};

    int r = parse_service_reply(reply.get(), text.c_str());
    // Besides the mapped results, only the two reply-specific failures may come back.
    if (!is_mapped_result(r) && r != kResultUnknownReplyKind && r != kResultUnreadableReply)
        return with_number("parse_service_reply gave", r);
    if (r != 0 && std::memcmp(reply.get(), &zero, sizeof zero) != 0)
        return with_number("the record was written although the result is", r);
    if (r == 0) {
        // After a successful parse, both text fields must end in a zero byte and apdu_len must lie
        // within the apdu field.
        if (reply->recode[sizeof reply->recode - 1] != '\0' ||
            reply->errorcode[sizeof reply->errorcode - 1] != '\0')
            return "a text field of the record is not terminated";
        if (reply->apdu_len < 0 || reply->apdu_len > static_cast<int32_t>(sizeof reply->apdu))
            return with_number("apdu_len is outside its field:", reply->apdu_len);
    }

    // map_error_code gets the same text, including texts the parser refused, and must also stay
    // within the mapped results.
    int mapped = map_error_code(text.c_str());
    if (!is_mapped_result(mapped))
        return with_number("map_error_code gave", mapped);
    return {};
}
