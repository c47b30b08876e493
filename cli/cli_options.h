// The command line of korvan-lumora-cli.
#pragma once

#include <string>

namespace cli {

enum class Command { None, Status, Register, Unlock };

struct CliOptions
{
    Command command = Command::None;
    std::string configPath; // --config FILE; empty: the usual places
    bool json = false;
    bool help = false;
    bool version = false;
    bool hasCode = false;
    std::string code;  // --code CODE, as given
    int pinFd = -1;    // --pin-fd N; -1: ask on the terminal
    std::string error; // set when the arguments cannot be used
};

// Reads argv[1..argc-1]. Options may stand before or after the command;
// "--name=value" and "--name value" both work.
CliOptions ParseCliArguments(int argc, const char* const* argv);

const char* CommandName(Command command);

} // namespace cli
