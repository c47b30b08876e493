/*
 * Builds a throw-away test PKI with OpenSSL: make_ca creates a self-signed authority and returns
 * it as PEM text, and make_server_cert and make_token_cert_der parse that PEM back, check the key
 * matches, and issue a leaf under it. Each certificate passes through issue, which sets a random
 * serial, subject name, validity window and public key, then adds extensions chosen by the kind
 * and signs. OpenSSL objects are held in unique_ptr aliases whose deleter calls the matching free
 * function. write_private_file stores results by writing a temporary file beside the target and
 * renaming it over the target.
 */
#include "testbed/pki.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

// Stateless deleter that hands the pointer to the OpenSSL free function named by Fn.
template <auto Fn> struct deleter
{
    template <typename T> void operator()(T* p) const { Fn(p); }
};
using bio_ptr = std::unique_ptr<BIO, deleter<BIO_free_all>>;
using bn_ptr = std::unique_ptr<BIGNUM, deleter<BN_free>>;
using key_ptr = std::unique_ptr<EVP_PKEY, deleter<EVP_PKEY_free>>;
using x509_ptr = std::unique_ptr<X509, deleter<X509_free>>;
using ext_ptr = std::unique_ptr<X509_EXTENSION, deleter<X509_EXTENSION_free>>;
using names_ptr = std::unique_ptr<GENERAL_NAMES, deleter<GENERAL_NAMES_free>>;

constexpr long kValidBefore = 60L * 60;               // an hour, for clocks a little behind
constexpr long kValidAfter = 2L * 365 * 24 * 60 * 60; // two years

enum class cert_kind { ca, server, client };

key_ptr new_key(const cert_options& options = {})
{
    // A positive rsa_bits picks RSA of that size; the defaults, as used for token certificates,
    // give P-256.
    if (options.rsa_bits > 0)
        return key_ptr(EVP_RSA_gen(static_cast<unsigned>(options.rsa_bits)));
    return key_ptr(EVP_EC_gen("P-256"));
}

bool set_common_name(X509* cert, const std::string& common_name)
{
    X509_NAME* name = X509_get_subject_name(cert);
    return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(common_name.c_str()),
                                      static_cast<int>(common_name.size()), -1, 0) == 1;
}

bool set_random_serial(X509* cert)
{
    // 127 bits keep the number positive and well inside the 20 bytes allowed.
    bn_ptr bn(BN_new());
    // BN_RAND_TOP_ANY lets the top bit be zero, so the serial can come out shorter than 127 bits.
    if (!bn || BN_rand(bn.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1)
        return false;
    return BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

// `value` is one of our own constant texts, never outside input.
bool add_ext(X509* cert, X509V3_CTX* ctx, int nid, const char* value)
{
    ext_ptr ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Built as a structure rather than from configuration text, so a name holding
// a comma cannot add a second entry.
bool add_alt_name(X509* cert, const std::string& dns_name)
{
    names_ptr names(GENERAL_NAMES_new());
    GENERAL_NAME* name = nullptr;
    // a2i_IPADDRESS accepts IPv4 or IPv6 text; anything else is taken as a DNS name.
    if (ASN1_OCTET_STRING* address = a2i_IPADDRESS(dns_name.c_str())) {
        name = GENERAL_NAME_new();
        if (!name) {
            ASN1_OCTET_STRING_free(address);
            return false;
        }
        // set0 hands ownership of `address` to `name`, so only `name` is freed from here on.
        GENERAL_NAME_set0_value(name, GEN_IPADD, address);
    } else {
        name = GENERAL_NAME_new();
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        if (!name || !text ||
            ASN1_STRING_set(text, dns_name.data(), static_cast<int>(dns_name.size())) != 1) {
            GENERAL_NAME_free(name);
            ASN1_IA5STRING_free(text);
            return false;
        }
        GENERAL_NAME_set0_value(name, GEN_DNS, text);
    }
    // Checked here, after `name` exists, so that `name` is freed on this path too.
    if (!names) {
        GENERAL_NAME_free(name);
        return false;
    }
    // The stack takes `name` only on a successful push; otherwise it is still ours to free.
    if (sk_GENERAL_NAME_push(names.get(), name) <= 0) {
        GENERAL_NAME_free(name);
        return false;
    }
    // The extension is DER-encoded from `names`, which the unique_ptr then frees along with the
    // pushed name.
    return X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, 0) == 1;
}

// Issues a certificate for `key`, signed by `issuer_key` under `issuer`
// (both empty for a self-signed one).
x509_ptr issue(cert_kind kind, const std::string& common_name, EVP_PKEY* key, X509* issuer,
               EVP_PKEY* issuer_key, bool sha1 = false)
{
    x509_ptr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        !set_random_serial(cert.get()) || !set_common_name(cert.get(), common_name) ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kValidBefore) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidAfter) ||
        X509_set_pubkey(cert.get(), key) != 1)
        return nullptr;
    // Self-signed: the certificate names itself as issuer and is signed with its own key.
    if (!issuer) {
        issuer = cert.get();
        issuer_key = key;
    }
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) != 1)
        return nullptr;

    X509V3_CTX ctx;
    // The context gives the subject key identifier its key to hash and gives keyid:always the
    // issuer's subject key identifier to copy.
    X509V3_set_ctx(&ctx, issuer, cert.get(), nullptr, nullptr, 0);
    bool ok = add_ext(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    switch (kind) {
    // An authority gets no authority key identifier and may only sign certificates and revocation
    // lists.
    case cert_kind::ca:
        ok = ok && add_ext(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE") &&
             add_ext(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
        break;
    // The server's common name is also its single subjectAltName entry.
    case cert_kind::server:
        ok = ok && add_ext(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always") &&
             add_ext(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE") &&
             add_ext(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature") &&
             add_ext(cert.get(), &ctx, NID_ext_key_usage, "serverAuth") &&
             add_alt_name(cert.get(), common_name);
        break;
    case cert_kind::client:
        ok = ok && add_ext(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always") &&
             add_ext(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE") &&
             add_ext(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature") &&
             add_ext(cert.get(), &ctx, NID_ext_key_usage, "clientAuth");
        break;
    }
    // X509_sign returns the signature length, so anything not positive is failure.
    if (!ok || X509_sign(cert.get(), issuer_key, sha1 ? EVP_sha1() : EVP_sha256()) <= 0)
        return nullptr;
    return cert;
}

std::string bio_text(BIO* bio)
{
    char* data = nullptr;
    // The BIO keeps ownership of `data`; it is copied before the BIO is freed.
    long len = BIO_get_mem_data(bio, &data);
    return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

std::optional<pem_pair> to_pem(X509* cert, EVP_PKEY* key)
{
    bio_ptr cert_bio(BIO_new(BIO_s_mem()));
    bio_ptr key_bio(BIO_new(BIO_s_mem()));
    if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert) != 1 ||
        PEM_write_bio_PrivateKey(key_bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return std::nullopt;
    return pem_pair{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

bool read_ca(const pem_pair& ca, x509_ptr& cert, key_ptr& key)
{
    // Read-only memory BIOs over the PEM strings, which outlive them since both stay in this call.
    bio_ptr cert_bio(BIO_new_mem_buf(ca.cert_pem.data(), static_cast<int>(ca.cert_pem.size())));
    bio_ptr key_bio(BIO_new_mem_buf(ca.key_pem.data(), static_cast<int>(ca.key_pem.size())));
    if (!cert_bio || !key_bio)
        return false;
    cert.reset(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    key.reset(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    // Refuses a CA whose key does not match its certificate before anything is signed with it.
    return cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
}

} // namespace

std::optional<pem_pair> make_ca(const std::string& common_name, const cert_options& options)
{
    key_ptr key = new_key(options);
    if (!key)
        return std::nullopt;
    x509_ptr cert = issue(cert_kind::ca, common_name, key.get(), nullptr, nullptr, options.sha1);
    if (!cert)
        return std::nullopt;
    return to_pem(cert.get(), key.get());
}

std::optional<pem_pair> make_server_cert(const pem_pair& ca, const std::string& dns_name,
                                         const cert_options& options)
{
    x509_ptr ca_cert;
    key_ptr ca_key;
    key_ptr key = new_key(options);
    // An empty name is refused before anything is issued.
    if (dns_name.empty() || !key || !read_ca(ca, ca_cert, ca_key))
        return std::nullopt;
    x509_ptr cert =
        issue(cert_kind::server, dns_name, key.get(), ca_cert.get(), ca_key.get(), options.sha1);
    if (!cert)
        return std::nullopt;
    return to_pem(cert.get(), key.get());
}

std::vector<unsigned char> make_token_cert_der(const pem_pair& ca, const std::string& common_name)
{
    x509_ptr ca_cert;
    key_ptr ca_key;
    // The token certificate's key is freed on return; only the certificate leaves.
    key_ptr key = new_key();
    if (!key || !read_ca(ca, ca_cert, ca_key))
        return {};
    x509_ptr cert = issue(cert_kind::client, common_name, key.get(), ca_cert.get(), ca_key.get());
    if (!cert)
        return {};
    // Two passes: the first gets the length, the second writes into `der` and advances `p` past
    // it.
    int len = i2d_X509(cert.get(), nullptr);
    if (len <= 0)
        return {};
    std::vector<unsigned char> der(static_cast<size_t>(len));
    unsigned char* p = der.data();
    if (i2d_X509(cert.get(), &p) != len)
        return {};
    return der;
}

int write_private_file(const std::string& path, std::string_view bytes, mode_t mode)
{
    // mkostemp fills in the six X's and creates the file exclusively; being beside `path` keeps
    // the rename within one file system.
    std::string temp = path + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    // fchmod sets `mode` exactly, unaffected by the umask; a failure skips the write and cleans up
    // below.
    int err = fchmod(fd, mode) == 0 ? 0 : errno;
    // Loops over partial writes and retries EINTR; a write of zero bytes becomes EIO so the loop
    // cannot spin.
    for (size_t done = 0; err == 0 && done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n == 0)
            err = EIO;
        else if (errno != EINTR)
            err = errno;
    }
    // Data reaches disk before the rename makes it visible under `path`.
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    // close is always called, but its error is kept only when nothing failed earlier.
    if (close(fd) != 0 && err == 0)
        err = errno;
    // rename replaces a link at `path` itself instead of writing through it.
    if (err == 0 && rename(temp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err == 0)
        return 0;
    // The temporary file is removed on every failure, and errno is set after unlink so the first
    // error is the one reported.
    unlink(temp.c_str());
    errno = err;
    return -1;
}

int write_private_file(const std::string& path, const std::vector<unsigned char>& bytes,
                       mode_t mode)
{
    return write_private_file(
        path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode);
}
