/*
 * Checks ParseCliArguments, the command-line program's parser, against a table of argument lists:
 * which command and options it reads and which lists it refuses. Refusal is checked first, and a
 * refused row checks nothing else, so the command column of those rows is never compared. Two more
 * tests cover --help, -h and --version without a command, and check that refusing --pin does not
 * repeat its value.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli_options.h"

namespace {

using cli::Command;

// Fields after error default to what the parser should report when an option is absent: an empty
// config path, no JSON, no code and pin descriptor -1.
struct Case
{
    std::vector<const char*> args; // after the program name
    Command command;
    bool error;
    std::string config = "";
    bool json = false;
    const char* code = nullptr; // expected --code, if any
    int pinFd = -1;
};

TEST(CliOptions, ReadsCommandsAndOptionsAndRefusesTheRest)
{
    // Options may come before or after the command and take their value as the next argument or
    // after '='. A command is required and only one is allowed, and --code and --pin-fd belong to
    // unlock alone. A --pin-fd that is missing, not a number, negative or too large is refused,
    // but 0 is accepted. --pin is always refused, --config may be neither empty nor repeated,
    // --json takes no value, and unknown options are refused.
    const Case cases[] = {
        {{"status"}, Command::Status, false},
        {{"register"}, Command::Register, false},
        {{"--config", "/etc/k.conf", "--json", "register"},
         Command::Register,
         false,
         "/etc/k.conf",
         true},
        {{"register", "--config=my file.conf"}, Command::Register, false, "my file.conf"},
        {{"unlock", "--code", "AB12CD", "--pin-fd", "3"},
         Command::Unlock,
         false,
         "",
         false,
         "AB12CD",
         3},
        {{"unlock", "--code=X", "--pin-fd=0"}, Command::Unlock, false, "", false, "X", 0},
        {{"unlock"}, Command::Unlock, false},
        {{}, Command::None, true},
        {{"--json"}, Command::None, true},
        {{"frobnicate"}, Command::None, true},
        {{"status", "register"}, Command::Status, true},
        {{"status", "--code", "AB12CD"}, Command::Status, true},
        {{"register", "--pin-fd", "3"}, Command::Register, true},
        {{"unlock", "--pin-fd"}, Command::Unlock, true},
        {{"unlock", "--pin-fd", "three"}, Command::Unlock, true},
        {{"unlock", "--pin-fd", "-1"}, Command::Unlock, true},
        {{"unlock", "--pin-fd", "99999999999"}, Command::Unlock, true},
        {{"unlock", "--code"}, Command::Unlock, true},
        {{"unlock", "--pin", "1234"}, Command::Unlock, true},
        {{"unlock", "--pin=1234"}, Command::Unlock, true},
        {{"--config"}, Command::None, true},
        {{"--config=", "status"}, Command::None, true},
        {{"--config", "a", "--config", "b", "status"}, Command::None, true},
        {{"--json=yes", "status"}, Command::None, true},
        {{"-v", "status"}, Command::None, true},
    };
    for (const Case& c : cases) {
        // The program name goes first, as in a real argv.
        std::vector<const char*> argv = {"korvan-lumora-cli"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string line;
        for (const char* a : c.args)
            line += std::string(a) + " ";
        // Each failure names the row's arguments.
        SCOPED_TRACE(line);
        const cli::CliOptions options =
            cli::ParseCliArguments(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(!options.error.empty(), c.error) << options.error;
        if (c.error)
            continue;
        EXPECT_EQ(options.command, c.command);
        EXPECT_EQ(options.configPath, c.config);
        EXPECT_EQ(options.json, c.json);
        // hasCode must be set exactly when the row expects a code, and code is compared only then.
        EXPECT_EQ(options.hasCode, c.code != nullptr);
        if (c.code != nullptr) {
            EXPECT_EQ(options.code, c.code);
        }
        EXPECT_EQ(options.pinFd, c.pinFd);
    }
}

TEST(CliOptions, HelpAndVersionNeedNoCommand)
{
    for (const char* flag : {"--help", "-h", "--version"}) {
        const char* argv[] = {"korvan-lumora-cli", flag};
        const cli::CliOptions options = cli::ParseCliArguments(2, argv);
        EXPECT_TRUE(options.error.empty()) << flag << ": " << options.error;
        // Either flag is enough; which one each spelling sets is not checked here.
        EXPECT_TRUE(options.help || options.version) << flag;
    }
}

TEST(CliOptions, RefusalNeverRepeatsAPinGivenOnTheCommandLine)
{
    const char* argv[] = {"korvan-lumora-cli", "unlock", "--pin=s3cret-Pin"};
    const cli::CliOptions options = cli::ParseCliArguments(3, argv);
    ASSERT_FALSE(options.error.empty());
    // The refusal text must not contain even the start of the value.
    EXPECT_EQ(options.error.find("s3cret"), std::string::npos) << options.error;
}

} // namespace
