/*
 * Carries out one run. It finds and loads the settings, configures the service and the trace file
 * from them, and hands off to the status or step command. It then prints the collected RunReport.
 * The settings failure path also prints before returning, so with --json every run here emits
 * exactly one object, and the returned exit status is the report's.
 */
#include "cli/cli_run.h"

#include <cstdio>
#include <string>

#include "cli/cli_front_end.h"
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

void Print(const CliOptions& options, const RunReport& report)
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

// Without --json nothing is printed here; main has already written the error line to standard
// error.
void PrintUsageError(const CliOptions& options)
{
    RunReport report;
    report.command = options.command;
    report.exitStatus = kExitUsage;
    report.error = LocaleToUtf8(options.error);
    report.sentence = "The command line cannot be used.";
    report.nextStep = "See korvan-lumora-cli --help.";
    if (options.json)
        Print(options, report);
}

int Run(const CliOptions& options)
{
    RunReport report;
    report.command = options.command;
    report.json = options.json;

    // An explicit --config wins; an empty result from the search skips loading, so the
    // default-constructed settings are used.
    const std::string settingsFile =
        options.configPath.empty() ? find_settings_file() : options.configPath;
    lumora_settings settings;
    if (!settingsFile.empty()) {
        std::string error;
        if (load_settings(settingsFile, settings, error) != 0) {
            flow::Message box;
            box.id = res::IDS_SETTINGS_ERROR;
            box.arg = flow::Message::Arg::Text;
            box.text = error;
            // The settings error is built through the string table like any other message, so text
            // and JSON carry the same wording.
            ShownMessage message{box.id, MessageKind::Error, MessageText(box)};
            std::fprintf(stderr, "%s\n", message.text.c_str());
            report.messages.push_back(message);
            report.sentence = "The settings cannot be used.";
            report.nextStep = "Correct " + LocaleToUtf8(settingsFile) + " as the message says.";
            report.exitStatus = kExitSettings;
            Print(options, report);
            return report.exitStatus;
        }
    }
    // These must be set before the command runs, since it contacts the service and writes the
    // trace.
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
    // For status, the collected messages are written to standard error here, before the result.
    if (options.command == Command::Status) {
        for (const ShownMessage& message : report.messages)
            std::fprintf(stderr, "%s\n", message.text.c_str());
    }
    Print(options, report);
    return report.exitStatus;
}

} // namespace cli
