// The service envelope: AES-128-CBC under the service key, a 16-byte IV field
// in front, written as Base64 text. Lengths follow the in/out convention: the
// capacity on entry, the number of bytes produced on return.
#pragma once

inline constexpr int kEnvelopeCapacity = 10240;
inline constexpr int kMaxEnvelopePlain = 7647;

// Fills `key` from the first 32 characters of `key_text`; other characters than
// hexadecimal digits count as 0, a short text as if padded with "0".
void decode_service_key(const char* key_text, unsigned char key[16]);

// Wraps `plain` under the configured service key. Returns 0, or -1 (nothing
// written, `*out_len` unchanged) when `plain` is above kMaxEnvelopePlain bytes
// or the text and its terminating zero would not fit `*out_len`.
int wrap_envelope(const unsigned char* plain, int plain_len, char* out, int* out_len);

// Unwraps an envelope under the configured service key. A text that decodes to
// 16 bytes or fewer gives an empty result. Returns 0, or -1 (nothing written,
// `*out_len` unchanged) when the text is above kEnvelopeCapacity characters or
// the result would not fit `*out_len`.
int unwrap_envelope(const char* text, int text_len, unsigned char* out, int* out_len);

// The same two with an explicit key, for the service side and for tests.
int wrap_envelope_with_key(const unsigned char key[16], const unsigned char* plain, int plain_len,
                           char* out, int* out_len);
int unwrap_envelope_with_key(const unsigned char key[16], const char* text, int text_len,
                             unsigned char* out, int* out_len);

// Upper-case digits while a whole pair fits, then a zero, which takes the last
// digit's place when the pairs fill the capacity exactly.
int hex_encode(const unsigned char* data, int len, char* out, int* out_len);
// Both coders: on -1 (capacity too small) `*out_len` is set to the capacity
// needed; an empty source returns 0 at once and leaves `*out_len` as it was.
int base64_encode(const unsigned char* src, int len, char* out, int* out_len);
// Lenient, like the service's own coder: every character counts, '=' counts
// as padding over the whole text, other bytes as 63, a trailing part group is
// dropped.
int base64_decode(const char* src, int len, unsigned char* out, int* out_len);
