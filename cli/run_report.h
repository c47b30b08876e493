// Everything one run of korvan-lumora-cli found out, printed at its end as
// text or as one JSON object.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/certificate_info.h"
#include "cli/cli_options.h"
#include "token/token_status.h"

namespace cli {

enum class MessageKind { Information, Warning, Error };

// A message of the string table, as the window would have shown it in a box.
struct ShownMessage
{
    unsigned id = 0;
    MessageKind kind = MessageKind::Error;
    std::string text; // UTF-8, placeholders filled in
};

struct TokenReport
{
    TokenStatus token;
    CertificateInfo certificate;
};

struct StatusReport
{
    std::string moduleName;
    bool moduleLoaded = false;
    unsigned moduleMessage = 0; // the binding's message number when not loaded
    std::string moduleReason;   // why not, in words (the loader's own text)
    bool auxTable = false;      // the unlock entries are there
    CK_RV slotListResult = CKR_OK;
    std::vector<TokenReport> tokens;
};

struct RunReport
{
    Command command = Command::None;
    bool json = false; // printed as JSON at the end, so nothing else on standard output
    int exitStatus = 0;
    std::string error; // our own refusal (arguments, settings, lock), UTF-8
    std::vector<ShownMessage> messages;
    std::string reply;         // the last reply text, UTF-8
    std::optional<int> result; // the service's result number, when an exchange ended
    std::string serial;        // the token's serial number, trailing blanks dropped
    std::string sentence;      // what happened, in one plain sentence
    std::string nextStep;      // what to do next
    std::optional<StatusReport> status;
};

// The serial as people and scripts read it: the padding blanks dropped, UTF-8.
std::string SerialText(const std::string& serial);

// The report as text lines for a person.
std::string FormatText(const RunReport& report);
// The report as one JSON object on one line, ending in a line feed.
std::string FormatJson(const RunReport& report);

} // namespace cli
