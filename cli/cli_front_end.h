// The command line as a front end of the two steps: messages and replies are
// printed as they come, the service code and PIN were gathered beforehand or
// are asked for on the terminal, and progress shows on a terminal's standard
// error.
#pragma once

#include <string>

#include "cli/pin_entry.h"
#include "cli/run_report.h"
#include "cli/secret_text.h"
#include "flow/front_end.h"

namespace cli {

class CliFrontEnd : public flow::FrontEnd
{
public:
    // `code`: the service code to hand out; `pin`: a PIN read beforehand, or
    // empty to ask on the terminal when the step needs it.
    CliFrontEnd(RunReport& report, const SecretText& code, const SecretText& pin);
    ~CliFrontEnd() override;

    void ShowMessage(const flow::Message& message) override;
    void ShowSerial(const std::string& serial) override;
    void ShowReply(const std::string& text) override;
    void ReadServiceCode(std::string& code, std::size_t& length) override;
    bool AskNewPin(std::string& pin) override;
    void ShowProgress(flow::Activity activity, int seconds) override;

    // How the terminal question for the PIN ended, if it was asked.
    PinEntry PinAnswer() const { return m_pinAnswer; }
    // Takes the progress line away again.
    void EndProgress();

private:
    RunReport& m_report;
    const SecretText& m_code;
    const SecretText& m_pin;
    PinEntry m_pinAnswer = PinEntry::Ok;
    bool m_progressShown = false;
    bool m_progressToTerminal = false;
};

// The string-table text of `message` with its placeholder filled, UTF-8.
std::string MessageText(const flow::Message& message);

} // namespace cli
