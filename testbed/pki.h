// A throw-away certificate authority for the demo setup and the tests: EC P-256
// keys, random serial numbers, valid from an hour ago for two years.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

struct pem_pair
{
    std::string cert_pem;
    std::string key_pem; // unencrypted PKCS#8
};

// How a certificate is made where the usual strong choices are not wanted
// (tests of what a client refuses).
struct cert_options
{
    int rsa_bits = 0;  // an RSA key of this size; 0: EC P-256
    bool sha1 = false; // signed with SHA-1 instead of SHA-256
};

// A self-signed authority that may only sign certificates.
std::optional<pem_pair> make_ca(const std::string& common_name, const cert_options& options = {});

// A TLS server certificate issued by `ca` for the one DNS name `dns_name`
// (subjectAltName and common name), usable for serverAuth only. A name that is
// an IPv4 or IPv6 address goes into the subjectAltName as an address instead.
std::optional<pem_pair> make_server_cert(const pem_pair& ca, const std::string& dns_name,
                                         const cert_options& options = {});

// The DER bytes of a client certificate issued by `ca`, as a token holds one.
// Its key is thrown away. Empty on failure.
std::vector<unsigned char> make_token_cert_der(const pem_pair& ca, const std::string& common_name);

// Writes `bytes` to `path` with permissions `mode`, replacing any earlier file
// at once (through a new file beside it and rename), so a reader never sees
// half a file and a link at `path` is replaced, never followed.
// Returns 0, or -1 with errno set.
int write_private_file(const std::string& path, std::string_view bytes, mode_t mode);
int write_private_file(const std::string& path, const std::vector<unsigned char>& bytes,
                       mode_t mode);
