/*
 * Runs register or unlock for the command line and maps how the step ended onto an exit status.
 * RunStep first collects everything the person or script must supply: the new PIN from a
 * descriptor, and the service code from --code or the terminal. A run that cannot finish therefore
 * stops before the lock, token or service is touched. It then takes the instance lock shared with
 * the window, binds the token module, routes exchange progress to the front end, and for unlock
 * resolves the service host before calling the step. flow::Describe turns the step's Outcome into
 * the report's sentences, and ExitStatusFor turns it into the exit status.
 */
#include "cli/step_commands.h"

#include <cstdio>

#include "cli/cli_front_end.h"
#include "cli/display_text.h"
#include "cli/exit_status.h"
#include "cli/interrupt.h"
#include "cli/pin_entry.h"
#include "flow/steps.h"
#include "platform/instance_guard.h"
#include "res/resource.h"
#include "res/string_table.h"
#include "service/exchange_control.h"
#include "service/exchanges.h"
#include "service/settings.h"
#include "token/module_binding.h"
#include "trace/trace.h"

namespace cli {
namespace {

constexpr std::size_t kServiceCodeChars = 6;

// A refusal of our own: to standard error at once, into the report for JSON.
int Refuse(RunReport& report, int status, const std::string& error, const std::string& sentence,
           const std::string& next)
{
    std::fprintf(stderr, "korvan-lumora-cli: %s\n", error.c_str());
    report.error = error;
    report.sentence = sentence;
    report.nextStep = next;
    return status;
}

// Used for a signal caught before the step starts, which is why the sentence says nothing was
// changed.
int RefuseInterrupted(RunReport& report)
{
    return Refuse(report, kExitCancelled, "interrupted", "Cancelled; nothing was changed.",
                  "Run the command again.");
}

// Drops leading and trailing spaces and tabs, so " AB12CD\t" becomes "AB12CD"; text with no blanks
// at its ends is left untouched. The bytes go through a second SecretText because Assign clears
// the text first, which would wipe the bytes it is copying from.
void TrimBlanks(SecretText& text)
{
    const std::string& t = text.Text();
    std::size_t begin = 0, end = t.size();
    while (begin < end && (t[begin] == ' ' || t[begin] == '\t'))
        ++begin;
    while (end > begin && (t[end - 1] == ' ' || t[end - 1] == '\t'))
        --end;
    if (begin == 0 && end == t.size())
        return;
    SecretText trimmed;
    trimmed.Assign(t.data() + begin, end - begin);
    text.Assign(trimmed.Text().data(), trimmed.Size());
}

// Who holds the lock, in words.
std::string HolderText()
{
    const std::string holder = platform::GuardHolder();
    // Any holder other than the two known ones gets a general wording.
    if (holder == platform::kWindowHolder)
        return "the Korvan Lumora window is running";
    if (holder == platform::kCommandLineHolder)
        return "another korvan-lumora-cli is running";
    return "Korvan Lumora is already running";
}

// Shows the network waits of the exchanges for as long as it lives.
class ExchangeProgress
{
public:
    explicit ExchangeProgress(CliFrontEnd& front)
    {
        // The callback keeps a reference to front, so this object must not outlive it. In RunStep
        // it is declared after front and so is destroyed first. The destructor installs an empty
        // callback so no later exchange calls into it.
        set_exchange_progress([&front](exchange_stage stage, int seconds) {
            front.ShowProgress(flow::ActivityOf(stage), seconds);
        });
    }
    ExchangeProgress(const ExchangeProgress&) = delete;
    ExchangeProgress& operator=(const ExchangeProgress&) = delete;
    ~ExchangeProgress() { set_exchange_progress({}); }
};

flow::SentenceSettings SentenceSettingsOf(const lumora_settings& settings,
                                          const std::string& settingsFile)
{
    // Gathers what the sentences may name: the service host, the trace file, the settings file and
    // the service_errors setting.
    flow::SentenceSettings out;
    out.host = settings.service.host;
    out.traceFile = trace_file_path();
    out.settingsFile = settingsFile;
    out.serviceErrors = settings.service_errors;
    return out;
}

// The outcome in the report's two sentences, as the window would say it.
void TellOutcome(RunReport& report, const flow::Outcome& outcome, const lumora_settings& settings,
                 const std::string& settingsFile)
{
    const flow::Sentence sentence =
        flow::Describe(outcome, SentenceSettingsOf(settings, settingsFile));
    report.sentence = flow::Fill(sentence.happened.source, sentence.happened.args);
    report.nextStep = flow::Fill(sentence.next.source, sentence.next.args);
}

} // namespace

int ExitStatusFor(const flow::Outcome& outcome, bool interrupted)
{
    using flow::End;
    // A cancelled wait wins over whatever end the step reached.
    if (outcome.waitEnd == wait_end::cancelled)
        return kExitCancelled;
    switch (outcome.end) {
    case End::Registered:
    case End::Unlocked:
        return kExitOk;
    case End::NoToken:
        // NoToken is split by the message that was shown: insert-token and several-tokens have
        // their own statuses, and anything else counts as a refusal.
        if (outcome.message == res::IDS_INSERT_TOKEN)
            return kExitNoToken;
        if (outcome.message == res::IDS_SEVERAL_TOKENS)
            return kExitSeveralTokens;
        return kExitTokenRefused;
    case End::NoCertificate:
    case End::TokenRefused:
    case End::RelayFailed:
    case End::UnlockFailed:
        return kExitTokenRefused;
    case End::NotConfigured:
        return kExitSettings;
    case End::NoServiceCode:
        return kExitUsage;
    case End::PinCancelled:
        // The PIN prompt ending counts as cancelled only when a signal arrived; otherwise no new
        // PIN was given.
        return interrupted ? kExitCancelled : kExitNoNewPin;
    case End::HostNotFound:
        return outcome.waitEnd == wait_end::time_limit ? kExitServiceTimeout
                                                       : kExitServiceUnreachable;
    case End::ExchangeFailed:
        break;
    }
    // ExchangeFailed, and any end value the switch does not name, reaches these checks in order:
    // first a time limit, then results 14 or 20, then a number ServiceErrorNumber recognises, and
    // otherwise unreachable.
    if (outcome.waitEnd == wait_end::time_limit)
        return kExitServiceTimeout;
    if (outcome.result == 14 || outcome.result == 20)
        return kExitReplyUnreadable;
    if (flow::ServiceErrorNumber(outcome.result) >= 0)
        return kExitServiceRefused;
    return kExitServiceUnreachable;
}

int RunStep(const CliOptions& options, const lumora_settings& settings,
            const std::string& settingsFile, RunReport& report)
{
    const bool unlock = options.command == Command::Unlock;

    // Everything asked of the person or the script comes first, so nothing is
    // touched on the token or the service for a run that cannot finish.
    SecretText pin;
    // A PIN from a descriptor is read before anything else; a bad one is a usage error, explained
    // by why.
    if (unlock && options.pinFd >= 0) {
        std::string why;
        const PinEntry read = ReadPinFromFd(options.pinFd, pin, why);
        if (read == PinEntry::Interrupted)
            return RefuseInterrupted(report);
        if (read != PinEntry::Ok)
            return Refuse(report, kExitUsage,
                          "the PIN on descriptor " + std::to_string(options.pinFd) +
                              " cannot be used: " + why,
                          "Nothing was changed; the token is still blocked.",
                          "Hand over a PIN of 4 to 16 characters.");
    }
    SecretText code;
    if (unlock) {
        if (options.hasCode) {
            code.Assign(options.code.data(), options.code.size());
        } else {
            // The service code is asked with echo on.
            const PinEntry asked = AskLineOnTerminal("Service code: ", code);
            if (asked == PinEntry::Interrupted)
                return RefuseInterrupted(report);
            if (asked == PinEntry::NoTerminal)
                return Refuse(report, kExitUsage, "no terminal to ask for the service code on",
                              "Nothing was changed; the token is still blocked.",
                              "Give the service code with --code.");
        }
        // Blanks are trimmed before the length check, so a pasted code with surrounding spaces
        // still counts. PinCharacters counts UTF-8 sequences, not bytes.
        TrimBlanks(code);
        if (PinCharacters(code.Text()) != kServiceCodeChars) {
            // A front end is made here only to show the window's message for a code of the wrong
            // length.
            CliFrontEnd front(report, code, pin);
            flow::ShowTableMessage(front, res::IDS_INPUT_SERVICE_CODE, flow::Icon::Warning);
            report.sentence = "The service code must have six characters.";
            report.nextStep = "Run unlock again with the code the help desk gave you.";
            return kExitUsage;
        }
    }

    // Without a descriptor PIN, the step will need a terminal, so the run stops now, before the
    // lock and the token are touched.
    if (unlock && pin.Empty() && !HaveTerminal())
        return Refuse(report, kExitNoNewPin, "no terminal to ask for the new PIN on",
                      "Nothing was changed; the token is still blocked.",
                      "Hand the new PIN over with --pin-fd N, or run unlock on a terminal.");

    std::string why;
    // Refused means the lock could not be used at all; AlreadyRunning means another instance holds
    // it. Both end with the same exit status.
    const platform::GuardState guard = platform::AcquireInstanceGuard(&why);
    if (guard == platform::GuardState::Refused)
        return Refuse(report, kExitAnotherInstance, "not starting: " + LocaleToUtf8(why),
                      "The lock shared with the window cannot be used safely.",
                      "Check the folder named above.");
    if (guard == platform::GuardState::AlreadyRunning)
        return Refuse(report, kExitAnotherInstance, HolderText(),
                      "Nothing was done: only one instance may drive the token at a time.",
                      "Close the other instance and run the command again.");
    // Records the holder so that another instance's HolderText can name the command line.
    platform::RecordGuardHolder(platform::kCommandLineHolder);

    TokenContext token;
    const unsigned bound = BindTokenModule(token, settings.module, why);
    // The front end and progress are made before the bind check, so a module failure is shown
    // through the same front end.
    CliFrontEnd front(report, code, pin);
    ExchangeProgress progress(front);
    if (bound != 0) {
        flow::ShowTableMessage(front, bound, flow::Icon::Error);
        std::fprintf(stderr, "korvan-lumora-cli: %s: %s\n", settings.module.c_str(), why.c_str());
        report.error = LocaleToUtf8(why);
        report.sentence = "The token module " + LocaleToUtf8(settings.module) + " cannot be used.";
        report.nextStep = "Install it, or correct module in the [token] section of the settings.";
        return kExitModule;
    }

    flow::Steps steps(token, settingsFile);
    if (unlock) {
        // Each run is a process of its own: the endpoint a registration would have
        // kept is looked up here. A settings problem is left for the step to report.
        std::string unused;
        if (check_service_config(current_service_config(), settingsFile, unused) == 0) {
            front.ShowProgress(flow::Activity::Resolving, 0);
            // A failed lookup ends the run as HostNotFound for the unlock step. The last wait's
            // end is taken so that a time limit maps to the timeout status.
            if (resolve_service_host(current_service_config().host.c_str(), flow::kServicePort) !=
                0) {
                front.EndProgress();
                flow::ShowTableMessage(front, res::IDS_CANNOT_CONNECT, flow::Icon::Error);
                flow::Outcome outcome;
                outcome.step = flow::Step::Unlock;
                outcome.end = flow::End::HostNotFound;
                outcome.message = res::IDS_CANNOT_CONNECT;
                outcome.waitEnd = last_wait_end();
                TellOutcome(report, outcome, settings, settingsFile);
                return ExitStatusFor(outcome, Interrupted());
            }
        }
    }
    // Checked once more just before the step, so a signal during the lookup stops the run before
    // the step begins.
    if (Interrupted())
        return RefuseInterrupted(report);

    flow::Outcome outcome = unlock ? steps.Unlock(front) : steps.Register(front);
    front.EndProgress();
    // When the step did not record how its wait ended, the last network wait fills it in for the
    // two ends that ExitStatusFor splits by time limit.
    if (outcome.waitEnd == wait_end::none &&
        (outcome.end == flow::End::ExchangeFailed || outcome.end == flow::End::HostNotFound))
        outcome.waitEnd = last_wait_end();
    // Trailing blanks are dropped only for a non-empty serial.
    if (!outcome.serial.empty()) {
        report.serial = SerialText(outcome.serial);
        // The sentence names it as people read it, without the padding.
        outcome.serial = report.serial;
    }
    // result carries the service's number where the exchange produced one, and 0 for ends reached
    // after a successful exchange. Other ends leave it unset, so it shows as null in JSON.
    switch (outcome.end) {
    case flow::End::Registered:
    case flow::End::ExchangeFailed:
        report.result = outcome.result;
        break;
    // Past a successful exchange.
    case flow::End::RelayFailed:
    case flow::End::PinCancelled:
    case flow::End::UnlockFailed:
    case flow::End::Unlocked:
        report.result = 0;
        break;
    default:
        break;
    }
    TellOutcome(report, outcome, settings, settingsFile);
    // Only the front end knows the terminal was missing, so this hint goes to standard error
    // beside the report's sentence.
    if (outcome.end == flow::End::PinCancelled && front.PinAnswer() == PinEntry::NoTerminal)
        std::fputs("korvan-lumora-cli: no terminal to ask for the new PIN on; use --pin-fd N\n",
                   stderr);
    // Interrupted is read again here, so a signal during the step turns a cancelled PIN prompt
    // into the cancelled status.
    return ExitStatusFor(outcome, Interrupted());
}

} // namespace cli
