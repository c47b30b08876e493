/*
 * Decodes a DER certificate with OpenSSL into printable fields. ReadCertificateInfo parses the
 * bytes, uses NameText for the subject and issuer and TimeText for the two validity bounds, then
 * compares those bounds with the caller's time to set the two flags. The unique pointers with the
 * two deleters free the certificate and the memory BIO on every return.
 */
#include "cli/certificate_info.h"

#include <cstdio>
#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

namespace cli {
namespace {

struct X509Free
{
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};

std::string NameText(const X509_NAME* name)
{
    // Prints the name into a memory BIO in RFC 2253 form; a failed allocation or print gives an
    // empty string, not an error.
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0)
        return {};
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// A null time or one OpenSSL cannot convert gives an empty string; struct tm counts months from 0
// and years from 1900, hence the offsets.
std::string TimeText(const ASN1_TIME* time)
{
    std::tm parts{};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1)
        return {};
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

} // namespace

CertificateInfo ReadCertificateInfo(const std::string& der, std::time_t now)
{
    CertificateInfo info;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    // A refusal leaves its reasons queued; nobody later should find them.
    ERR_clear_error();
    if (!cert)
        return info;
    info.parsed = true;
    info.subject = NameText(X509_get_subject_name(cert.get()));
    info.issuer = NameText(X509_get_issuer_name(cert.get()));
    const ASN1_TIME* notBefore = X509_get0_notBefore(cert.get());
    const ASN1_TIME* notAfter = X509_get0_notAfter(cert.get());
    info.notBefore = TimeText(notBefore);
    info.notAfter = TimeText(notAfter);
    std::time_t at = now;
    // X509_cmp_time is negative when the bound lies before `at` and positive when after; it
    // returns 0 on error, so both flags then stay false.
    info.notYetValid = X509_cmp_time(notBefore, &at) > 0;
    info.expired = X509_cmp_time(notAfter, &at) < 0;
    return info;
}

} // namespace cli
