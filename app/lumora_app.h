// Start-up: the single-instance rule, the settings, and the main window's modal run.
#pragma once

#include <string>
#include <vector>

#include <QStringList>

struct lumora_settings;

struct CommandLine
{
    std::string configPath; // --config FILE; empty: the usual places
    std::string error;      // set when the arguments cannot be used
};

// Reads the arguments that remain once Qt has taken its own (the program name first).
CommandLine ParseCommandLine(const QStringList& arguments);

class CLumoraApp
{
public:
    // Runs the program; returns the process exit code.
    int InitInstance(const CommandLine& commandLine);

    // Fills `settings` from `path` (built-in defaults when empty). A file that
    // cannot be used is reported in a message box; false then.
    static bool LoadSettings(const std::string& path, lumora_settings& settings);
};
