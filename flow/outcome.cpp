/*
 * Turns how a step ended into a two-part sentence for the user, and a running activity into a
 * status line. Describe switches on the outcome's end and hands the cases with most branches to
 * helpers: NoToken picks by the message the discovery showed, and ExchangeFailed picks by the
 * exchange's result and why its wait ended. ServiceErrorNumber turns a result into the service's
 * own error number, which lets Refused add a site's explanation from SentenceSettings. Each Text
 * keeps its translation context, its source string and its arguments, and Fill puts arguments into
 * %1 to %9.
 */
#include "flow/outcome.h"

#include "token/token_result.h"

namespace flow {
namespace {

// These must match the contexts given to QT_TRANSLATE_NOOP below, or the marked strings would be
// looked up under a context they were never entered in.
constexpr char kOutcome[] = "Outcome";
constexpr char kProgress[] = "Progress";

// Ids from the program's message table that an outcome's `message` may hold; 134 is what the
// unlock step stores when the token asked for the command too often.
constexpr unsigned kMsgInsertToken = 110;
constexpr unsigned kMsgNotEnoughMemory = 111;
constexpr unsigned kMsgTokenNotRead = 112;
constexpr unsigned kMsgSeveralTokens = 129;
constexpr unsigned kMsgConnectionError = 134;

// Every outcome sentence is in the "Outcome" context; `args` fill its %1, %2 and so on.
Text Say(const char* source, std::vector<std::string> args = {})
{
    return Text{kOutcome, source, std::move(args)};
}

// The serial as a person reads it out: the token's blank padding is no part of it.
std::string ReadOut(std::string serial)
{
    // Only trailing blanks go: "AB12  " reads out as "AB12", while a leading or inner blank is
    // kept.
    while (!serial.empty() && serial.back() == ' ')
        serial.pop_back();
    return serial;
}

// Message 0 (no warning shown) and any id not listed fall to the default, "could not be read".
Sentence NoToken(unsigned message)
{
    switch (message) {
    case kMsgInsertToken:
        return {Say(QT_TRANSLATE_NOOP("Outcome", "No token was found.")),
                Say(QT_TRANSLATE_NOOP("Outcome", "Plug in the token and press the button again."))};
    case kMsgSeveralTokens:
        return {Say(QT_TRANSLATE_NOOP("Outcome", "More than one token is plugged in.")),
                Say(QT_TRANSLATE_NOOP("Outcome", "Unplug all but the blocked token and press "
                                                 "the button again."))};
    case kMsgNotEnoughMemory:
        return {Say(QT_TRANSLATE_NOOP("Outcome", "The computer ran out of memory.")),
                Say(QT_TRANSLATE_NOOP("Outcome", "Close other programs and try again."))};
    case kMsgTokenNotRead:
    default:
        return {Say(QT_TRANSLATE_NOOP("Outcome", "The token could not be read.")),
                Say(QT_TRANSLATE_NOOP("Outcome", "Unplug the token, plug it in again and press "
                                                 "the button again."))};
    }
}

// Refused is only reached when ServiceErrorNumber(result) >= 0. A number above 0 is named in the
// first part, and 0 (result 200) gets the "does not know" wording. The second part is the site's
// own text when the settings hold a non-empty one for that number; it is passed through "%1", so
// it is shown as written and never looked up for translation.
Sentence Refused(int result, const SentenceSettings& settings)
{
    const int number = ServiceErrorNumber(result);
    Text happened =
        number > 0
            ? Say(QT_TRANSLATE_NOOP("Outcome", "The unlock service refused the request "
                                               "(its error number %1)."),
                  {std::to_string(number)})
            : Say(QT_TRANSLATE_NOOP("Outcome", "The unlock service refused the request with an "
                                               "error number this tool does not know."));
    // A map entry for 0 is never used: the number > 0 test below rules it out.
    const auto site = settings.serviceErrors.find(number);
    if (number > 0 && site != settings.serviceErrors.end() && !site->second.empty())
        return {happened, Say("%1", {site->second})};
    return {happened, Say(QT_TRANSLATE_NOOP("Outcome", "Ask the help desk what to do."))};
}

Sentence ExchangeFailed(const Outcome& outcome, const SentenceSettings& settings)
{
    const int result = outcome.result;
    // A cancel is checked before any result number, so a cancel in any stage reads as a cancel and
    // not as the failure it caused.
    if (outcome.waitEnd == wait_end::cancelled)
        return {Say(QT_TRANSLATE_NOOP("Outcome", "Cancelled: the unlock service was not waited "
                                                 "for. The token is unchanged.")),
                Say(QT_TRANSLATE_NOOP("Outcome", "Press the button again when you are ready."))};
    // With no reason for the wait's end, result 13 counts as "no endpoint" only if no registration
    // kept one in this run.
    const bool noEndpoint =
        outcome.waitEnd == wait_end::no_endpoint ||
        (outcome.waitEnd == wait_end::none && result == 13 && !outcome.registeredThisRun);
    // The "step 1 first" advice is only for Unlock; a Register that hits the same case falls
    // through to the "cannot be reached" sentence below.
    if (outcome.step == Step::Unlock && result == 13 && noEndpoint)
        return {Say(QT_TRANSLATE_NOOP("Outcome", "Step 1 was not done since the program started.")),
                Say(QT_TRANSLATE_NOOP("Outcome", "Press Generate Challenge Code first, then "
                                                 "Unlock."))};
    if (result == 13 || result == 12)
        return {Say(QT_TRANSLATE_NOOP("Outcome", "The unlock service at %1 cannot be reached."),
                    {settings.host}),
                Say(QT_TRANSLATE_NOOP("Outcome",
                                      "Check the network connection and the host setting."))};
    // This test comes before the result-8 cases below, so a handshake that ran out of time is not
    // blamed on the service's identity.
    if ((result == 8 || result == -1 || result == 20) && outcome.waitEnd == wait_end::time_limit)
        return {Say(QT_TRANSLATE_NOOP("Outcome", "The unlock service did not answer in time.")),
                Say(QT_TRANSLATE_NOOP("Outcome", "Try again later; the help desk can check the "
                                                 "service."))};
    // A handshake the service broke off is no verdict on its identity.
    if (result == 8 && outcome.waitEnd == wait_end::peer_closed)
        return {
            Say(QT_TRANSLATE_NOOP("Outcome", "The connection to the unlock service broke off.")),
            Say(QT_TRANSLATE_NOOP("Outcome", "Try again."))};
    if (result == 8)
        return {Say(QT_TRANSLATE_NOOP("Outcome",
                                      "The unlock service's identity could not be verified, or "
                                      "it speaks no TLS version this tool accepts.")),
                Say(QT_TRANSLATE_NOOP("Outcome", "Tell the help desk; the details are in the "
                                                 "trace file %1."),
                    {settings.traceFile})};
    if (result == -1)
        return {
            Say(QT_TRANSLATE_NOOP("Outcome", "The connection to the unlock service broke off.")),
            Say(QT_TRANSLATE_NOOP("Outcome", "Try again."))};
    if (result == 14 || result == 20)
        return {Say(QT_TRANSLATE_NOOP("Outcome",
                                      "The unlock service's reply could not be understood.")),
                Say(QT_TRANSLATE_NOOP("Outcome", "Tell the help desk."))};
    // Results 15-19, 22-31, 100 and 200 end here; any other number, such as 21, gets the general
    // sentence with the number itself.
    if (ServiceErrorNumber(result) >= 0)
        return Refused(result, settings);
    return {Say(QT_TRANSLATE_NOOP("Outcome", "The exchange with the unlock service failed "
                                             "(error code %1)."),
                {std::to_string(result)}),
            Say(QT_TRANSLATE_NOOP("Outcome", "Try again; if it fails again, tell the help "
                                             "desk."))};
}

} // namespace

// Each %1 to %9 becomes args[0] to args[8]. A digit with no argument, a %0 and a lone % at the end
// are copied as they are. Inserted text is not scanned again. Example: "at %1 and %2" with {"h"}
// gives "at h and %2".
std::string Fill(const std::string& pattern, const std::vector<std::string>& args)
{
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9') {
            const std::size_t n = static_cast<std::size_t>(pattern[i + 1] - '1');
            if (n < args.size()) {
                out += args[n];
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

// The two ranges join into one run of numbers: 15-19 become 1-5 and 22-31 become 6-15, so 17 gives
// 3 and 22 gives 6. 100 becomes 500, and 200 gives 0, the "unknown" number. Everything else, 20
// and 21 included, gives -1.
int ServiceErrorNumber(int result)
{
    if (result >= 15 && result <= 19)
        return result - 14;
    if (result >= 22 && result <= 31)
        return result - 16;
    if (result == 100)
        return 500;
    if (result == 200)
        return 0;
    return -1;
}

std::string TokenResultWords(unsigned long result)
{
    struct Named
    {
        unsigned long value;
        const char* words;
    };
    // A straight search in this short table; a result not in it is shown through ResultHex.
    static const Named kNamed[] = {
        {0x05, QT_TRANSLATE_NOOP("Outcome", "a general error")},
        {0x06, QT_TRANSLATE_NOOP("Outcome", "the function failed")},
        {0x30, QT_TRANSLATE_NOOP("Outcome", "a device error")},
        {0x31, QT_TRANSLATE_NOOP("Outcome", "the device ran out of memory")},
        {0x32, QT_TRANSLATE_NOOP("Outcome", "the token was removed")},
        {0xA0, QT_TRANSLATE_NOOP("Outcome", "the PIN is incorrect")},
        {0xA1, QT_TRANSLATE_NOOP("Outcome", "the PIN has characters the token does not take")},
        {0xA2, QT_TRANSLATE_NOOP("Outcome", "the PIN is too short or too long for the token")},
        {0xA3, QT_TRANSLATE_NOOP("Outcome", "the PIN has expired")},
        {0xA4, QT_TRANSLATE_NOOP("Outcome", "the PIN is locked")},
        {0xB3, QT_TRANSLATE_NOOP("Outcome", "the session is no longer valid")},
        {0xE0, QT_TRANSLATE_NOOP("Outcome", "the token is not present")},
    };
    for (const Named& named : kNamed) {
        if (named.value == result)
            return named.words;
    }
    return ResultHex(result);
}

// A value past the last End case gets an empty sentence from the fallback at the end.
Sentence Describe(const Outcome& outcome, const SentenceSettings& settings)
{
    switch (outcome.end) {
    case End::NoToken:
        return NoToken(outcome.message);
    case End::NoCertificate:
        return {Say(QT_TRANSLATE_NOOP("Outcome", "The token holds no certificate.")),
                Say(QT_TRANSLATE_NOOP("Outcome", "Have a certificate put on the token first; the "
                                                 "help desk can do it."))};
    case End::NotConfigured:
        return {Say(QT_TRANSLATE_NOOP("Outcome", "The unlock service is not configured.")),
                Say(QT_TRANSLATE_NOOP("Outcome", "Set it in the settings file %1."),
                    {settings.settingsFile})};
    case End::HostNotFound:
        // A cancelled name look-up goes through ExchangeFailed so that it gets the same cancel
        // sentence as a cancelled exchange.
        if (outcome.waitEnd == wait_end::cancelled)
            return ExchangeFailed(outcome, settings);
        if (outcome.waitEnd == wait_end::time_limit)
            return {
                Say(QT_TRANSLATE_NOOP("Outcome", "The name %1 was not looked up in time.")),
                Say(QT_TRANSLATE_NOOP("Outcome", "Check the network connection and try again."))};
        return {Say(QT_TRANSLATE_NOOP("Outcome", "The unlock service at %1 cannot be reached."),
                    {settings.host}),
                Say(QT_TRANSLATE_NOOP("Outcome",
                                      "Check the network connection and the host setting."))};
    // The serial is read out without its padding, since the user has to pass it on to the help
    // desk.
    case End::Registered:
        return {Say(QT_TRANSLATE_NOOP("Outcome", "The token is registered.")),
                Say(QT_TRANSLATE_NOOP("Outcome", "Give the help desk the serial number %1; they "
                                                 "give you a six-character service code for "
                                                 "step 2."),
                    {ReadOut(outcome.serial)})};
    case End::ExchangeFailed:
        return ExchangeFailed(outcome, settings);
    case End::TokenRefused:
        return {Say(QT_TRANSLATE_NOOP("Outcome", "The token refused the request (%1)."),
                    {TokenResultWords(outcome.tokenResult)}),
                Say(QT_TRANSLATE_NOOP("Outcome", "Unplug the token, plug it in again and press "
                                                 "the button again."))};
    case End::NoServiceCode:
        return {Say(QT_TRANSLATE_NOOP("Outcome", "The service code must have six characters.")),
                Say(QT_TRANSLATE_NOOP("Outcome", "Type the code the help desk gave you, then "
                                                 "press Unlock."))};
    case End::RelayFailed:
        return {Say(QT_TRANSLATE_NOOP("Outcome", "The token did not take the unlock command.")),
                Say(QT_TRANSLATE_NOOP("Outcome", "Unplug the token, plug it in again and press "
                                                 "Unlock again."))};
    // The unlock step stores message 134 when the relay ran out of tries and then still asks for a
    // PIN. A cancel after that means the command was never taken, not that the user merely
    // declined.
    case End::PinCancelled:
        if (outcome.message == kMsgConnectionError)
            return {Say(QT_TRANSLATE_NOOP("Outcome", "The token did not take the unlock command; "
                                                     "nothing was changed.")),
                    Say(QT_TRANSLATE_NOOP("Outcome", "Unplug the token, plug it in again and "
                                                     "press Unlock again."))};
        return {
            Say(QT_TRANSLATE_NOOP("Outcome", "Nothing was changed; the token is still blocked.")),
            Say(QT_TRANSLATE_NOOP("Outcome", "Press Unlock again to choose a PIN."))};
    case End::UnlockFailed:
        // After the relay ran out of tries, a refused PIN is put down to the command not being
        // taken. Otherwise the PIN itself was refused, and a new service code is needed.
        if (outcome.triesExhausted)
            return {Say(QT_TRANSLATE_NOOP("Outcome", "The token did not take the unlock command "
                                                     "(%1)."),
                        {TokenResultWords(outcome.tokenResult)}),
                    Say(QT_TRANSLATE_NOOP("Outcome", "Unplug the token, plug it in again and "
                                                     "press Unlock again."))};
        return {Say(QT_TRANSLATE_NOOP("Outcome", "The token refused the new PIN (%1)."),
                    {TokenResultWords(outcome.tokenResult)}),
                Say(QT_TRANSLATE_NOOP("Outcome", "Ask the help desk for a new service code and "
                                                 "unlock again."))};
    case End::Unlocked:
        return {Say(QT_TRANSLATE_NOOP("Outcome", "The token's user PIN is now the new PIN.")),
                Say(QT_TRANSLATE_NOOP("Outcome", "The token can be used again."))};
    }
    return {};
}

// The seconds argument only appears in the network activities' texts; a negative count, such as
// the -1 given for token work, shows as 0. Example: Connecting with 4 gives "Contacting the unlock
// service... %1 s" with {"4"}.
Text ProgressText(Activity activity, int seconds)
{
    const std::vector<std::string> args = {std::to_string(seconds < 0 ? 0 : seconds)};
    switch (activity) {
    case Activity::FindingToken:
        return {kProgress, QT_TRANSLATE_NOOP("Progress", "Looking for the token..."), {}};
    case Activity::ReadingCertificate:
        return {kProgress, QT_TRANSLATE_NOOP("Progress", "Reading the certificate..."), {}};
    case Activity::Resolving:
        return {kProgress, QT_TRANSLATE_NOOP("Progress", "Looking up the unlock service... %1 s"),
                args};
    case Activity::Connecting:
        return {kProgress, QT_TRANSLATE_NOOP("Progress", "Contacting the unlock service... %1 s"),
                args};
    case Activity::Securing:
        return {kProgress, QT_TRANSLATE_NOOP("Progress", "Securing the connection... %1 s"), args};
    case Activity::Sending:
        return {kProgress,
                QT_TRANSLATE_NOOP("Progress", "Sending the request to the unlock service... %1 s"),
                args};
    case Activity::WaitingReply:
        return {kProgress,
                QT_TRANSLATE_NOOP("Progress", "Waiting for the unlock service's answer... %1 s"),
                args};
    case Activity::TalkingToToken:
        return {kProgress, QT_TRANSLATE_NOOP("Progress", "Working with the token..."), {}};
    case Activity::SettingPin:
        return {kProgress, QT_TRANSLATE_NOOP("Progress", "Setting the new PIN..."), {}};
    case Activity::Reporting:
        return {kProgress,
                QT_TRANSLATE_NOOP("Progress", "Telling the unlock service the outcome... %1 s"),
                args};
    }
    // Reached only for a value outside the Activity cases; it gives an empty Text.
    return {};
}

} // namespace flow
