/*
 * Implements the flow front end for a terminal. Each callback both prints and records into the
 * shared RunReport, which the run prints at the end as text or JSON. Information goes to the
 * results stream, and in JSON mode is only recorded; warnings and errors always go to standard
 * error. A one-line progress display is drawn on standard error only when that is a terminal, and
 * other output first calls EndProgress so text does not land on a half-written line. The
 * SecretText references are held for the object's lifetime, so the caller's objects must outlive
 * it.
 */
#include "cli/cli_front_end.h"

#include <cstdio>

#include <unistd.h>

#include <openssl/crypto.h>

#include "cli/display_text.h"
#include "cli/output.h"
#include "flow/outcome.h"
#include "res/string_table.h"

namespace cli {
namespace {

// Error and any value outside the switch both end as Error.
MessageKind KindOf(flow::Icon icon)
{
    switch (icon) {
    case flow::Icon::Information:
        return MessageKind::Information;
    case flow::Icon::Warning:
        return MessageKind::Warning;
    case flow::Icon::Error:
        break;
    }
    return MessageKind::Error;
}

} // namespace

// Fills only the first '%' in the text: digits after it are read as a width and the next character
// as the conversion letter. The text comes back unchanged when the message has no argument or the
// pattern ends before a letter.
std::string MessageText(const flow::Message& message)
{
    const char* pattern = res::FindString(message.id);
    std::string text = pattern != nullptr ? pattern : "";
    const std::size_t at = text.find('%');
    if (at == std::string::npos || message.arg == flow::Message::Arg::None)
        return text;
    // The table's placeholders: %s for a text, %d or %08X for a number.
    std::size_t end = at + 1;
    while (end < text.size() && (text[end] == '0' || (text[end] >= '1' && text[end] <= '9')))
        ++end;
    if (end >= text.size())
        return text;
    const std::string conversion = text.substr(at, end - at + 1);
    std::string value;
    // Any letter other than s, X or d is printed unsigned; for example "%08X" with 255 gives
    // "000000FF" and a bare "%X" gives "FF".
    if (text[end] == 's') {
        value = LocaleToUtf8(message.text);
    } else {
        char number[32];
        std::snprintf(number, sizeof number,
                      text[end] == 'X'   ? (conversion == "%08X" ? "%08lX" : "%lX")
                      : text[end] == 'd' ? "%ld"
                                         : "%lu",
                      message.number);
        value = number;
    }
    text.replace(at, conversion.size(), value);
    return text;
}

// Whether standard error is a terminal is decided once here; without one, progress is never drawn.
CliFrontEnd::CliFrontEnd(RunReport& report, const SecretText& code, const SecretText& pin)
    : m_report(report), m_code(code), m_pin(pin), m_progressToTerminal(isatty(STDERR_FILENO) != 0)
{
}

CliFrontEnd::~CliFrontEnd()
{
    EndProgress();
}

void CliFrontEnd::EndProgress()
{
    if (!m_progressShown)
        return;
    // A carriage return followed by the ANSI erase-to-end-of-line sequence wipes the progress
    // text.
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    m_progressShown = false;
}

void CliFrontEnd::ShowMessage(const flow::Message& message)
{
    EndProgress();
    ShownMessage shown{message.id, KindOf(message.icon), MessageText(message)};
    // As a box would interrupt the window: at once, where a person looks.
    std::FILE* to = shown.kind == MessageKind::Information ? Out() : stderr;
    if (to == stderr || !m_report.json)
        std::fprintf(to, "%s\n", shown.text.c_str());
    std::fflush(to);
    m_report.messages.push_back(std::move(shown));
}

void CliFrontEnd::ShowSerial(const std::string& serial)
{
    m_report.serial = SerialText(serial);
    if (!m_report.json) {
        EndProgress();
        std::fprintf(Out(), "Serial number: %s\n", m_report.serial.c_str());
        std::fflush(Out());
    }
}

void CliFrontEnd::ShowReply(const std::string& text)
{
    m_report.reply = ReplyToUtf8(text);
    if (!m_report.json) {
        EndProgress();
        std::fprintf(Out(), "%s\n", m_report.reply.c_str());
        std::fflush(Out());
    }
}

// Wipes the old contents before overwriting them; `length` counts UTF-8 characters, not bytes.
void CliFrontEnd::ReadServiceCode(std::string& code, std::size_t& length)
{
    OPENSSL_cleanse(code.data(), code.size());
    code.assign(m_code.Text());
    length = PinCharacters(m_code.Text());
}

bool CliFrontEnd::AskNewPin(std::string& pin)
{
    EndProgress();
    // A PIN read beforehand wins; otherwise the terminal is asked, and how that ended is kept for
    // PinAnswer.
    if (!m_pin.Empty()) {
        pin.assign(m_pin.Text());
        return true;
    }
    SecretText asked;
    m_pinAnswer = AskNewPinOnTerminal(asked);
    if (m_pinAnswer != PinEntry::Ok)
        return false;
    pin.assign(asked.Text());
    return true;
}

void CliFrontEnd::ShowProgress(flow::Activity activity, int seconds)
{
    if (!m_progressToTerminal)
        return;
    const flow::Text text = flow::ProgressText(activity, seconds);
    if (text.empty())
        return;
    // Each update starts by erasing the line, so it overwrites the previous one in place.
    std::fprintf(stderr, "\r\033[K%s", flow::Fill(text.source, text.args).c_str());
    std::fflush(stderr);
    m_progressShown = true;
}

} // namespace cli
