// Start-up: the single-instance rule, the settings, and the main window's modal run.
#pragma once

#include <string>
#include <vector>

#include <QStringList>

struct lumora_settings;

struct CommandLine
{
    std::string configPath; // --config FILE; empty: the usual places
    bool checkOnly = false; // --check-config: read the settings, report, end
    std::string error;      // set when the arguments cannot be used
};

// Reads the arguments that remain once Qt has taken its own (the program name first).
CommandLine ParseCommandLine(const QStringList& arguments);

// --check-config: reads the settings file the program would use and says
// whether it can; needs no window system. Returns the exit status: 0 when the
// file reads (a service setting still missing is noted), 1 when it does not.
int CheckSettingsFile(const CommandLine& commandLine);

class CLumoraApp
{
public:
    // Runs the program; returns the process exit code.
    int InitInstance(const CommandLine& commandLine);

    // Fills `settings` from `path` (built-in defaults when empty). A file that
    // cannot be used is reported in a message box; false then.
    static bool LoadSettings(const std::string& path, lumora_settings& settings);
};
