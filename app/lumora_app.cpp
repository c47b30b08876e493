/*
 * Starts the program. It reads the options and can answer --check-config without any window. On a
 * normal start it takes the single-instance guard, loads the settings and runs the main dialog
 * modally. InitInstance keeps a fixed order: the guard comes first, then the settings, which set
 * the service config and trace file before the dialog exists, and last the dialog, whose binding
 * failure decides the exit status. ParseCommandLine, CheckSettingsFile and InitInstance share one
 * rule: an empty configPath means the file that find_settings_file picks.
 */
#include "app/lumora_app.h"

#include <cstdio>
#include <cstdlib>

#include "platform/dialog.h"
#include "platform/instance.h"
#include "platform/instance_guard.h"
#include "platform/message_box.h"
#include "platform/text.h"
#include "res/resource.h"
#include "service/settings.h"
#include "trace/trace.h"
#include "ui/lumora_dlg.h"

namespace {

// How long a second start waits for the running instance to answer.
constexpr int kSignalTimeoutMs = 3000;

// The box said that the module failed; this says which file and why, where an
// administrator looks.
void ReportBindingFailure(const std::string& module, unsigned messageId, const std::string& reason)
{
    // The same line goes to standard error and to the trace, so both a terminal user and a trace
    // file see it. The stderr line starts with the program's own file name.
    std::fprintf(stderr, "%s: token module %s not bound (message %u): %s\n",
                 qPrintable(platform::ExecutableBaseName()), module.c_str(), messageId,
                 reason.c_str());
    debug_trace("token module %s not bound (message %u): %s", module.c_str(), messageId,
                reason.c_str());
}

} // namespace

CommandLine ParseCommandLine(const QStringList& arguments)
{
    CommandLine result;
    // Index 0 is the program name, so it is skipped. Options are read left to right and the first
    // bad one ends parsing. A later --config replaces an earlier one, so "--config a --config b"
    // leaves b.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        QString value;
        if (argument == QLatin1String("--check-config")) {
            result.checkOnly = true;
            continue;
        }
        if (argument == QLatin1String("--config")) {
            if (i + 1 >= arguments.size()) {
                result.error = "--config needs a file name";
                return result;
            }
            value = arguments.at(++i);
        } else if (argument.startsWith(QLatin1String("--config="))) {
            // Nine is the length of "--config=". So "--config=x.conf" gives "x.conf", and
            // "--config=" alone gives an empty value, which is refused below.
            value = argument.mid(9);
        } else {
            result.error = "unknown argument: " + argument.toStdString();
            return result;
        }
        if (value.isEmpty()) {
            result.error = "--config needs a file name";
            return result;
        }
        result.configPath = value.toStdString();
    }
    return result;
}

int CheckSettingsFile(const CommandLine& commandLine)
{
    // This is the same choice InitInstance makes, so the check reads the file a normal start would
    // read.
    const std::string path =
        commandLine.configPath.empty() ? find_settings_file() : commandLine.configPath;
    if (path.empty()) {
        std::printf("no settings file: built-in defaults, no service host\n");
        return 0;
    }
    lumora_settings settings;
    std::string error;
    if (load_settings(path, settings, error) != 0) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("%s: read without error\n", path.c_str());
    // A service setting that fails its check is only a note. The file itself was read, so the
    // status stays 0.
    if (check_service_config(settings.service, path, error) != 0)
        std::printf("note: %s\n", error.c_str());
    return 0;
}

bool CLumoraApp::LoadSettings(const std::string& path, lumora_settings& settings)
{
    // The settings are reset first. An empty path then leaves the built-in defaults, and no values
    // from an earlier call survive.
    settings = lumora_settings{};
    if (path.empty())
        return true;
    std::string error;
    if (load_settings(path, settings, error) == 0)
        return true;
    platform::MessageBoxFormatted(nullptr, res::IDS_SETTINGS_ERROR, platform::MsgIcon::Error,
                                  platform::NarrowToWide(error));
    return false;
}

int CLumoraApp::InitInstance(const CommandLine& commandLine)
{
    std::string why;
    const platform::GuardState guard = platform::AcquireInstanceGuard(&why);
    // Any state other than these two means this start now holds the guard.
    if (guard == platform::GuardState::Refused) {
        std::fprintf(stderr, "%s: not starting: %s\n", qPrintable(platform::ExecutableBaseName()),
                     why.c_str());
        return 1;
    }
    if (guard == platform::GuardState::AlreadyRunning) {
        // The command line has no window to bring forward: say why nothing shows.
        if (platform::GuardHolder() == platform::kCommandLineHolder) {
            std::fprintf(stderr, "%s: %s is unlocking a token; not starting until it ends\n",
                         qPrintable(platform::ExecutableBaseName()), platform::kCommandLineHolder);
            return 1;
        }
        // Nobody listening (still starting, or started under another name): end silently.
        platform::SignalRunningInstance(
            platform::InstanceMarkerPath(platform::ExecutableBaseName()), kSignalTimeoutMs);
        // The running instance has been signalled, so this start ends with 0 rather than opening a
        // second window.
        return 0;
    }
    // The holder is recorded so that a later start can tell the window holder from the
    // command-line one and print the right message.
    platform::RecordGuardHolder(platform::kWindowHolder);

    lumora_settings settings;
    const std::string path =
        commandLine.configPath.empty() ? find_settings_file() : commandLine.configPath;
    // Settings are read only once the guard is held, so a second start never shows a settings
    // error box.
    if (!LoadSettings(path, settings))
        return 1;
    // These are set before the dialog is built, so they are already in place while it runs.
    set_service_config(settings.service);
    set_trace_file(settings.trace_file);

    // Both the marker and the dialog are locals, and the dialog is declared after the marker. The
    // dialog is therefore destroyed first, and the marker outlives its whole modal run.
    platform::LocalSocketMarker marker;
    CLumoraDlg dialog(settings.module, marker);
    // So that a missing service setting is reported with the file it belongs in.
    dialog.SetSettingsFile(path);
    dialog.SetServiceErrors(settings.service_errors);
    platform::SetMainWindow(&dialog);
    // Closing the window in any way ends the program; only a module that could
    // not be bound makes it a failure.
    dialog.DoModal();
    // The main window is cleared before the dialog goes out of scope, so nothing is left pointing
    // at a destroyed window.
    platform::SetMainWindow(nullptr);
    // A non-zero value is the failure's message id and makes the exit status 1. Zero leaves the
    // status at 0.
    if (dialog.BindingFailure() != 0) {
        ReportBindingFailure(settings.module, dialog.BindingFailure(), dialog.BindingReason());
        return 1;
    }
    return 0;
}
