// What a person checks on a token's certificate: who it names, who issued it,
// and whether it is valid now.
#pragma once

#include <ctime>
#include <string>

namespace cli {

struct CertificateInfo
{
    bool parsed = false;
    std::string subject;   // one line, RFC 2253 order
    std::string issuer;    // the same form
    std::string notBefore; // UTC, "YYYY-MM-DDTHH:MM:SSZ"
    std::string notAfter;
    bool notYetValid = false;
    bool expired = false;
};

// Reads a DER certificate; `now` decides the two validity flags.
CertificateInfo ReadCertificateInfo(const std::string& der, std::time_t now);

} // namespace cli
