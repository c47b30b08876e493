// What the two steps need from whoever shows them: a window, a terminal, a
// test. The steps call these in the order the user meets them; each returns
// once the front end is done (a message box closed, a PIN typed).
#pragma once

#include <cstddef>
#include <string>

namespace flow {

enum class Icon { Error, Warning, Information };

// A string of the program's table by number, with at most one placeholder.
struct Message
{
    enum class Arg { None, Number, Text };

    unsigned id = 0;
    Icon icon = Icon::Error;
    Arg arg = Arg::None;
    unsigned long number = 0; // Arg::Number: e.g. the token's result for %08X
    std::string text;         // Arg::Text: narrow text, in the locale's character set
};

// What a step is doing now.
enum class Activity {
    FindingToken,
    ReadingCertificate,
    Resolving,  // looking up the service's host name
    Connecting, // network waits below count seconds
    Securing,   // the TLS handshake
    Sending,
    WaitingReply,
    TalkingToToken, // challenge, keys, relay of the unlock command
    SettingPin,
    Reporting, // the status report after the PIN was set
};

class FrontEnd
{
public:
    virtual ~FrontEnd() = default;

    // Shows the message and returns once the user has seen it.
    virtual void ShowMessage(const Message& message) = 0;
    // The token's serial number (narrow text, blank padding kept).
    virtual void ShowSerial(const std::string& serial) = 0;
    // The outcome text of an exchange or relay (narrow text).
    virtual void ShowReply(const std::string& text) = 0;
    // The service code as it stands now, narrow, into `code` (which the step
    // wipes), and its length in the characters the user typed.
    virtual void ReadServiceCode(std::string& code, std::size_t& length) = 0;
    // Asks for the new user PIN twice; false when the user cancelled. The
    // narrow PIN goes into `pin`, which the step wipes.
    virtual bool AskNewPin(std::string& pin) = 0;
    // What is being done now; `seconds` counts a network wait, -1 otherwise.
    // Needs no answer: the step does not wait on it for long.
    virtual void ShowProgress(Activity activity, int seconds) = 0;
};

} // namespace flow
