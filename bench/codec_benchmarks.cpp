// The envelope and the Base64 decoder against OpenSSL's own calls on the same bytes.
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "service/envelope.h"
#include "service/settings.h"

namespace {

// This is a multiple of 4, so the sample text has no padding: 10240 characters encode exactly 7680
// bytes.
constexpr int kBase64TextSize = 10240;
constexpr char kKeyText[] = "00112233445566778899AABBCCDDEEFF";
constexpr unsigned char kZeroIv[16] = {};

// A fixed seed gives the same bytes on every run and to both sides. Each draw keeps only its low
// byte.
std::vector<unsigned char> sample_bytes(std::size_t n)
{
    std::mt19937 random(7647);
    std::vector<unsigned char> bytes(n);
    for (unsigned char& b : bytes)
        b = static_cast<unsigned char>(random());
    return bytes;
}

struct cipher_ctx_deleter
{
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// One AES-128-CBC pass with PKCS#7 padding; the output length, or -1.
int reference_cipher(bool encrypt, const unsigned char key[16], const unsigned char* in, int in_len,
                     unsigned char* out)
{
    // Padding is left at OpenSSL's default, PKCS#7, so encryption always adds padding, up to one
    // whole block: 100 bytes give 112, and 96 also give 112.
    std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_deleter> ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    int tail = 0;
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, kZeroIv, encrypt) != 1 ||
        EVP_CipherUpdate(ctx.get(), out, &n, in, in_len) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out + n, &tail) != 1)
        return -1;
    return n + tail;
}

// The envelope as a bare OpenSSL program writes it: a zero IV field, the
// cipher text, Base64. `scratch` holds the bytes before encoding.
int reference_wrap(const unsigned char key[16], const unsigned char* plain, int plain_len,
                   unsigned char* scratch, char* text)
{
    std::memset(scratch, 0, 16);
    const int cipher_len = reference_cipher(true, key, plain, plain_len, scratch + 16);
    if (cipher_len < 0)
        return -1;
    // EVP_EncodeBlock returns the text length without the NUL it also writes. That is why callers
    // give `text` one byte more than kEnvelopeCapacity.
    return EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text), scratch, 16 + cipher_len);
}

int reference_unwrap(const unsigned char key[16], const char* text, int text_len,
                     unsigned char* scratch, unsigned char* plain)
{
    // Only the last two characters can be '='. Each one found takes back one of the zero bytes the
    // decoder counted, so "AAAAAA==" decodes to 6 and, less 2, gives 4.
    int byte_count =
        EVP_DecodeBlock(scratch, reinterpret_cast<const unsigned char*>(text), text_len);
    // The decoder counts padding as zero bytes.
    for (int i = text_len - 1; i >= 0 && i >= text_len - 2 && text[i] == '='; --i)
        --byte_count;
    // 16 bytes or fewer means there is no cipher text after the IV field.
    if (byte_count <= 16)
        return -1;
    return reference_cipher(false, key, scratch + 16, byte_count - 16, plain);
}

// wrap_envelope and unwrap_envelope take no key argument, so the bench key is put into the service
// config before our side runs.
void use_bench_key()
{
    service_config config;
    config.key = kKeyText;
    set_service_config(config);
}

void envelope_ours(benchmark::State& state)
{
    use_bench_key();
    const std::vector<unsigned char> plain = sample_bytes(kMaxEnvelopePlain);
    std::vector<char> text(kEnvelopeCapacity);
    std::vector<unsigned char> back(kEnvelopeCapacity);
    for (auto _ : state) {
        // Both lengths are in-out values, so they are reset to the buffer sizes on every
        // iteration.
        int text_len = kEnvelopeCapacity;
        int back_len = kEnvelopeCapacity;
        if (wrap_envelope(plain.data(), kMaxEnvelopePlain, text.data(), &text_len) != 0 ||
            unwrap_envelope(text.data(), text_len, back.data(), &back_len) != 0 ||
            back_len != kMaxEnvelopePlain) {
            state.SkipWithError("the envelope did not come back");
            break;
        }
        // DoNotOptimize and ClobberMemory stop the compiler from dropping work whose result is
        // otherwise unused.
        benchmark::DoNotOptimize(back.data());
        benchmark::ClobberMemory();
    }
}

void envelope_reference(benchmark::State& state)
{
    unsigned char key[16];
    // The same key text is decoded to 16 bytes here, so both sides encrypt with one key.
    decode_service_key(kKeyText, key);
    const std::vector<unsigned char> plain = sample_bytes(kMaxEnvelopePlain);
    std::vector<unsigned char> scratch(kEnvelopeCapacity);
    std::vector<char> text(kEnvelopeCapacity + 1);
    std::vector<unsigned char> back(kEnvelopeCapacity);
    for (auto _ : state) {
        const int text_len =
            reference_wrap(key, plain.data(), kMaxEnvelopePlain, scratch.data(), text.data());
        if (text_len < 0 || reference_unwrap(key, text.data(), text_len, scratch.data(),
                                             back.data()) != kMaxEnvelopePlain) {
            state.SkipWithError("the envelope did not come back");
            break;
        }
        benchmark::DoNotOptimize(back.data());
        benchmark::ClobberMemory();
    }
}

std::vector<char> base64_sample()
{
    // 7680 random bytes are encoded. The buffer has room for the NUL that EVP_EncodeBlock writes,
    // and the resize then cuts that NUL off.
    const std::vector<unsigned char> bytes = sample_bytes(kBase64TextSize / 4 * 3);
    std::vector<char> text(kBase64TextSize + 1);
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                    static_cast<int>(bytes.size()));
    text.resize(kBase64TextSize);
    return text;
}

void base64_decode_ours(benchmark::State& state)
{
    const std::vector<char> text = base64_sample();
    std::vector<unsigned char> out(kBase64TextSize);
    for (auto _ : state) {
        int out_len = kBase64TextSize;
        if (base64_decode(text.data(), kBase64TextSize, out.data(), &out_len) != 0) {
            state.SkipWithError("the decoder refused its input");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

void base64_decode_reference(benchmark::State& state)
{
    const std::vector<char> text = base64_sample();
    std::vector<unsigned char> out(kBase64TextSize);
    for (auto _ : state) {
        // EVP_DecodeBlock returns -1 on input it cannot decode.
        if (EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            kBase64TextSize) < 0) {
            state.SkipWithError("the decoder refused its input");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}

// Both sides must do the same work, or the ratio means nothing.
void check_same_results(benchmark::State& state)
{
    use_bench_key();
    unsigned char key[16];
    decode_service_key(kKeyText, key);
    const std::vector<unsigned char> plain = sample_bytes(kMaxEnvelopePlain);
    std::vector<char> ours(kEnvelopeCapacity);
    std::vector<char> reference(kEnvelopeCapacity + 1);
    std::vector<unsigned char> scratch(kEnvelopeCapacity);
    int ours_len = kEnvelopeCapacity;
    const int reference_len =
        reference_wrap(key, plain.data(), kMaxEnvelopePlain, scratch.data(), reference.data());
    // Our envelope must match the reference one in length and in every byte.
    if (wrap_envelope(plain.data(), kMaxEnvelopePlain, ours.data(), &ours_len) != 0 ||
        ours_len != reference_len ||
        std::memcmp(ours.data(), reference.data(), static_cast<std::size_t>(ours_len)) != 0)
        state.SkipWithError("the envelopes differ");

    const std::vector<char> text = base64_sample();
    std::vector<unsigned char> a(kBase64TextSize);
    std::vector<unsigned char> b(kBase64TextSize);
    int a_len = kBase64TextSize;
    // The sample has no padding, so the length EVP_DecodeBlock returns, 7680, is the true length
    // and can be compared directly.
    const int b_len = EVP_DecodeBlock(b.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                      kBase64TextSize);
    if (base64_decode(text.data(), kBase64TextSize, a.data(), &a_len) != 0 || a_len != b_len ||
        std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a_len)) != 0)
        state.SkipWithError("the decoders differ");
    // The empty loop only lets the framework record a run. A mismatch reaches bench_main as an
    // error through SkipWithError.
    for (auto _ : state) {
    }
}

// Each run repeats for at least 50 ms, so short operations are timed over many iterations.
constexpr double kMinSeconds = 0.05;

// One iteration is enough for the check. bench_main runs it under this name before the envelope
// and base64_decode families.
BENCHMARK(check_same_results)->Name("codec_check")->Iterations(1);
BENCHMARK(envelope_ours)->Name("envelope/ours")->MinTime(kMinSeconds);
BENCHMARK(envelope_reference)->Name("envelope/reference")->MinTime(kMinSeconds);
BENCHMARK(base64_decode_ours)->Name("base64_decode/ours")->MinTime(kMinSeconds);
BENCHMARK(base64_decode_reference)->Name("base64_decode/reference")->MinTime(kMinSeconds);

} // namespace
