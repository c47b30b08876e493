#include "app/lumora_app.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include "platform/dialog.h"
#include "platform/instance.h"
#include "platform/message_box.h"
#include "platform/text.h"
#include "res/resource.h"
#include "service/settings.h"
#include "trace/trace.h"
#include "ui/lumora_dlg.h"

namespace {

// How long a second start waits for the running instance to answer.
constexpr int kSignalTimeoutMs = 3000;

constexpr const char* kSettingsTail = "/korvan-lumora/korvan-lumora.conf";

bool FileExists(const std::string& path)
{
    struct stat info = {};
    return stat(path.c_str(), &info) == 0;
}

} // namespace

CommandLine ParseCommandLine(const QStringList& arguments)
{
    CommandLine result;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        QString value;
        if (argument == QLatin1String("--config")) {
            if (i + 1 >= arguments.size()) {
                result.error = "--config needs a file name";
                return result;
            }
            value = arguments.at(++i);
        } else if (argument.startsWith(QLatin1String("--config="))) {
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

std::string FindSettingsFile(const std::string& systemConfigDir)
{
    std::string userDir;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
        userDir = xdg;
    else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        userDir = std::string(home) + "/.config";
    if (!userDir.empty() && FileExists(userDir + kSettingsTail))
        return userDir + kSettingsTail;
    if (FileExists(systemConfigDir + kSettingsTail))
        return systemConfigDir + kSettingsTail;
    return {};
}

bool CLumoraApp::LoadSettings(const std::string& path, lumora_settings& settings)
{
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
    if (guard == platform::GuardState::Refused) {
        std::fprintf(stderr, "%s: not starting: %s\n", qPrintable(platform::ExecutableBaseName()),
                     why.c_str());
        return 1;
    }
    if (guard == platform::GuardState::AlreadyRunning) {
        // Nobody listening (still starting, or started under another name): end silently.
        platform::SignalRunningInstance(
            platform::InstanceMarkerPath(platform::ExecutableBaseName()), kSignalTimeoutMs);
        return 0;
    }

    lumora_settings settings;
    const std::string path =
        commandLine.configPath.empty() ? FindSettingsFile() : commandLine.configPath;
    if (!LoadSettings(path, settings))
        return 1;
    set_service_config(settings.service);
    set_trace_file(settings.trace_file);

    platform::LocalSocketMarker marker;
    CLumoraDlg dialog(settings.module, marker);
    // So that a missing service setting is reported with the file it belongs in.
    dialog.SetSettingsFile(path);
    dialog.SetServiceErrors(settings.service_errors);
    platform::SetMainWindow(&dialog);
    // The window's result does not matter: closing it in any way ends the program.
    dialog.DoModal();
    platform::SetMainWindow(nullptr);
    return 0;
}
