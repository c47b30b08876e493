#include "cli/cli_run.h"

#include <cstdio>
#include <string>

#include "cli/display_text.h"
#include "cli/exit_status.h"
#include "cli/output.h"
#include "cli/run_report.h"
#include "cli/status_command.h"
#include "cli/step_commands.h"
#include "res/resource.h"
#include "res/string_table.h"
#include "service/settings.h"
#include "trace/trace.h"

namespace cli {
namespace {

// "%s" of a string-table text filled with `arg`.
std::string FillText(unsigned id, const std::string& arg)
{
    std::string text = res::FindString(id) != nullptr ? res::FindString(id) : "";
    if (const std::size_t at = text.find("%s"); at != std::string::npos)
        text.replace(at, 2, arg);
    return text;
}

void Print(const CliOptions& options, RunReport& report)
{
    if (options.json) {
        std::fputs(FormatJson(report).c_str(), Out());
    } else {
        // Refusals went to standard error as they happened; the rest is the result.
        std::fputs(FormatText(report).c_str(), Out());
    }
    std::fflush(Out());
}

} // namespace

int Run(const CliOptions& options)
{
    RunReport report;
    report.command = options.command;
    report.json = options.json;

    const std::string settingsFile =
        options.configPath.empty() ? find_settings_file() : options.configPath;
    lumora_settings settings;
    if (!settingsFile.empty()) {
        std::string error;
        if (load_settings(settingsFile, settings, error) != 0) {
            ShownMessage message{res::IDS_SETTINGS_ERROR, MessageKind::Error,
                                 FillText(res::IDS_SETTINGS_ERROR, LocaleToUtf8(error))};
            std::fprintf(stderr, "%s\n", message.text.c_str());
            report.messages.push_back(message);
            report.sentence = "The settings cannot be used.";
            report.nextStep = "Correct " + LocaleToUtf8(settingsFile) + " as the message says.";
            report.exitStatus = kExitSettings;
            Print(options, report);
            return report.exitStatus;
        }
    }
    set_service_config(settings.service);
    set_trace_file(settings.trace_file);

    switch (options.command) {
    case Command::Status:
        report.exitStatus = RunStatus(settings, settingsFile, report);
        break;
    case Command::Register:
    case Command::Unlock:
        report.exitStatus = RunStep(options, settings, settingsFile, report);
        break;
    case Command::None:
        report.exitStatus = kExitUsage;
        break;
    }
    if (options.command == Command::Status) {
        for (const ShownMessage& message : report.messages)
            std::fprintf(stderr, "%s\n", message.text.c_str());
    }
    Print(options, report);
    return report.exitStatus;
}

} // namespace cli
