/*
 * Turns argv into CliOptions in one left-to-right pass. Options and the single command word may
 * come in any order. Each option is checked as it is met, and the first problem returns at once,
 * leaving only `error` to be relied on. After the loop, help and version skip the command checks,
 * and the unlock-only options are refused for the other commands.
 */
#include "cli/cli_options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace cli {
namespace {

// Only plain decimal digits pass, so signs, spaces and empty text fail; strtol overflow is caught
// through errno, and values above 1 << 20 (1048576) are refused.
bool ParseFd(const std::string& text, int& fd)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (errno != 0 || value > 1 << 20)
        return false;
    fd = static_cast<int>(value);
    return true;
}

} // namespace

const char* CommandName(Command command)
{
    switch (command) {
    case Command::Status:
        return "status";
    case Command::Register:
        return "register";
    case Command::Unlock:
        return "unlock";
    case Command::None:
        break;
    }
    return "";
}

CliOptions ParseCliArguments(int argc, const char* const* argv)
{
    CliOptions options;
    // Stores the reason and returns a copy of the options as they stand, so every caller can
    // return straight out of the parse.
    auto fail = [&options](std::string why) {
        options.error = std::move(why);
        return options;
    };
    bool hasConfig = false;
    bool hasPinFd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        std::string_view name = argument;
        std::string value;
        bool hasValue = false;
        // Only "--" options can carry "=value"; "-h=x" is compared whole and is reported as
        // unknown.
        if (argument.starts_with("--")) {
            if (const std::size_t eq = argument.find('='); eq != std::string_view::npos) {
                name = argument.substr(0, eq);
                value = std::string(argument.substr(eq + 1));
                hasValue = true;
            }
        }
        // Takes the option's value from "=value" or the next argument.
        auto takeValue = [&]() {
            // A value after "=" wins; otherwise the next argument is consumed even if it looks
            // like an option, so "--code --json" takes "--json" as the code.
            if (hasValue)
                return true;
            if (i + 1 >= argc)
                return false;
            value = argv[++i];
            return true;
        };

        if (name == "--help" || name == "-h") {
            options.help = true;
        } else if (name == "--version") {
            options.version = true;
        } else if (name == "--json") {
            // "--json=" also counts as having a value and is refused.
            if (hasValue)
                return fail("--json takes no value");
            options.json = true;
        } else if (name == "--config") {
            if (!takeValue() || value.empty())
                return fail("--config needs a file name");
            // The value is checked before duplicates, so a second "--config" without a name
            // reports the missing name.
            if (hasConfig)
                return fail("--config given twice");
            hasConfig = true;
            options.configPath = value;
        } else if (name == "--code") {
            if (!takeValue())
                return fail("--code needs the service code");
            if (options.hasCode)
                return fail("--code given twice");
            options.hasCode = true;
            options.code = value;
        } else if (name == "--pin-fd") {
            // ParseFd writes pinFd before the duplicate check, but a second --pin-fd is refused
            // anyway.
            if (!takeValue() || !ParseFd(value, options.pinFd))
                return fail("--pin-fd needs a file descriptor number");
            if (hasPinFd)
                return fail("--pin-fd given twice");
            hasPinFd = true;
        } else if (name == "--pin") {
            // Named so nobody is tempted: a PIN in the arguments is visible to every user.
            return fail("the PIN is never taken from the command line; use --pin-fd N or the "
                        "terminal prompt");
        } else if (argument.starts_with("-") && argument != "-") {
            // A lone "-" is not treated as an option; it falls through and is refused as an
            // unknown command, or as an unexpected argument once a command is set.
            return fail("unknown option: " + std::string(argument));
        } else if (options.command != Command::None) {
            // Only one command word is allowed; anything after it that is not an option ends the
            // parse.
            return fail("unexpected argument: " + std::string(argument));
        } else if (argument == "status") {
            options.command = Command::Status;
        } else if (argument == "register") {
            options.command = Command::Register;
        } else if (argument == "unlock") {
            options.command = Command::Unlock;
        } else {
            return fail("unknown command: " + std::string(argument));
        }
    }
    // Help and version are honoured without a command and override the remaining checks.
    if (options.help || options.version)
        return options;
    if (options.command == Command::None)
        return fail("a command is needed: status, register or unlock");
    // When both unlock-only options were given, the message names only --code.
    if (options.command != Command::Unlock && (options.hasCode || hasPinFd))
        return fail(std::string(options.hasCode ? "--code" : "--pin-fd") + " belongs to unlock");
    return options;
}

} // namespace cli
