// The new PIN from a descriptor and from a terminal (a pty standing in for it).
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/interrupt.h"
#include "cli/pin_entry.h"

namespace {

using cli::PinEntry;
using cli::SecretText;

// A pipe holding `data`, its write end closed; returns the read end.
int PipeWith(const std::string& data)
{
    // The whole of data is written before anything reads it, so it has to fit in the pipe's buffer
    // or this write would block. The largest case here is 1000 bytes.
    int fds[2];
    // Returns -1 when no pipe can be made, and every caller asserts the result is not negative
    // before using it.
    if (pipe(fds) != 0)
        return -1;
    EXPECT_EQ(write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    // Once the write end is closed, a read past the data gets end of file instead of blocking. The
    // case with no newline at all depends on that.
    close(fds[1]);
    return fds[0];
}

// The cases show the rules expected of ReadPinFromFd. Only the first line counts, and
// "123\n4567\n" is refused because "123" has 3 characters. A trailing \n or \r\n is dropped, but
// trailing blanks stay. Length must be 4 to 16 characters, counted as UTF-8 characters rather than
// bytes.
TEST(PinFromDescriptor, KeepsTheDialogsRules)
{
    struct Case
    {
        std::string data;
        PinEntry entry;
        std::string pin;
    };
    // Worked length: four two-byte letters plus twelve ASCII letters make 20 bytes but 16
    // characters, so that case is Ok. "seventeen-chars17" has 17 characters and is Refused.
    const Case cases[] = {
        {"4711", PinEntry::Ok, "4711"},
        {"4711\n", PinEntry::Ok, "4711"},
        {"4711\r\n", PinEntry::Ok, "4711"},
        {"4711\nand the rest\n", PinEntry::Ok, "4711"},
        {"with blanks ", PinEntry::Ok, "with blanks "},
        {"sixteen-chars-16", PinEntry::Ok, "sixteen-chars-16"},
        // Sixteen characters, more bytes: the dialog counts characters.
        {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"
         "abcdefghijkl",
         PinEntry::Ok,
         "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F"
         "abcdefghijkl"},
        {"seventeen-chars17", PinEntry::Refused, ""},
        {"123", PinEntry::Refused, ""},
        {"123\n4567\n", PinEntry::Refused, ""},
        {"", PinEntry::Refused, ""},
        {"\n", PinEntry::Refused, ""},
        {std::string(1000, 'x'), PinEntry::Refused, ""},
    };
    for (const Case& c : cases) {
        // The trace is cut to 40 bytes so the 1000-byte case stays readable in failure output.
        SCOPED_TRACE(c.data.substr(0, 40));
        const int fd = PipeWith(c.data);
        ASSERT_GE(fd, 0);
        SecretText pin;
        std::string why;
        EXPECT_EQ(cli::ReadPinFromFd(fd, pin, why), c.entry);
        // A refusal must leave the output PIN empty, not partly filled.
        EXPECT_EQ(pin.Text(), c.pin);
        // The reason is empty exactly when the entry is Ok, and present for every refusal.
        EXPECT_EQ(why.empty(), c.entry == PinEntry::Ok) << why;
        // A refusal names the rule, never the PIN.
        if (c.data.size() > 3) {
            // The first four bytes of the input must not appear in the reason. For "123\n4567\n"
            // that checks "123\n", and the data must be at least four bytes for the check to be
            // taken.
            EXPECT_EQ(why.find(c.data.substr(0, 4)), std::string::npos) << why;
        }
        close(fd);
    }
}

TEST(PinFromDescriptor, ClosedDescriptorIsAReadFailure)
{
    SecretText pin;
    std::string why;
    // Descriptor 987 is taken to be closed in the test process. The read fails, and the reason
    // names the number.
    EXPECT_EQ(cli::ReadPinFromFd(987, pin, why), PinEntry::ReadFailed);
    EXPECT_NE(why.find("987"), std::string::npos) << why;
}

// Runs AskNewPinOnTerminal in a child whose controlling terminal is a fresh
// pty, types `keys` into it and reports what came of it.
struct PtyRun
{
    // Stays -1 when the child's report is missing or cannot be split, for example after a failed
    // pipe or forkpty.
    int entry = -1;     // the child's PinEntry, or -1
    std::string pin;    // what it read, when Ok
    std::string screen; // everything the terminal showed
    // Whether ECHO was set on the child's terminal after AskNewPinOnTerminal had returned.
    bool echoRestored = false;
};

PtyRun AskOnPty(const std::vector<std::string>& keys, bool interruptAtEnd = false)
{
    PtyRun run;
    // The result travels on its own pipe so that it never mixes with what the child writes to its
    // terminal.
    int report[2];
    if (pipe(report) != 0)
        return run;
    int master = -1;
    // forkpty gives the child the pty as its controlling terminal and standard streams, and gives
    // the parent the master side to type into and read the screen from.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return run;
    if (pid == 0) {
        close(report[0]);
        // The handlers are installed as they would be in the program itself. Under the default
        // action, the SIGINT from Ctrl-C would end the child before it could report.
        cli::InstallInterruptHandlers();
        SecretText pin;
        const PinEntry entry = cli::AskNewPinOnTerminal(pin, 2);
        termios mode{};
        // The terminal mode is read after the call returns, which shows whether echo was turned
        // back on.
        tcgetattr(STDIN_FILENO, &mode);
        // The report is "entry|echo-or-quiet|pin". The PIN comes last, so the parser splits only
        // at the first two bars and a PIN holding '|' still comes through whole.
        const std::string out = std::to_string(static_cast<int>(entry)) + "|" +
                                ((mode.c_lflag & ECHO) ? "echo" : "quiet") + "|" + pin.Text();
        (void)!write(report[1], out.data(), out.size());
        // _exit leaves out the test framework's exit handling, which this forked copy must not
        // run.
        _exit(0);
    }
    close(report[1]);

    // Types each line once the terminal has asked for it (echo is off by then).
    auto readScreen = [&](int ms) {
        // Waits up to ms for the first output, then only 50 ms per further chunk. So it returns
        // soon after the terminal falls quiet, which is taken to mean a prompt is waiting.
        pollfd p{master, POLLIN, 0};
        char buffer[512];
        while (poll(&p, 1, ms) > 0) {
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0)
                break;
            run.screen.append(buffer, static_cast<std::size_t>(n));
            ms = 50;
        }
    };
    for (const std::string& line : keys) {
        // There is no check of the prompt's text. The next line is typed once the screen has been
        // quiet, or after 2 s.
        readScreen(2000);
        (void)!write(master, line.data(), line.size());
    }
    readScreen(300);
    if (interruptAtEnd) {
        // 0x03 is Ctrl-C. With the pty's default settings, the terminal turns it into SIGINT for
        // the child.
        const char ctrlC = 0x03;
        (void)!write(master, &ctrlC, 1);
    }

    std::string out;
    char buffer[256];
    pollfd p{report[0], POLLIN, 0};
    // Reads until the child's _exit closes the report pipe, or until 5 s pass with no data.
    while (poll(&p, 1, 5000) > 0) {
        const ssize_t n = read(report[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    // Picks up anything the child printed after the last typed line, such as a final message.
    readScreen(100);
    close(report[0]);
    close(master);
    // Kills the child in case it is still waiting for input. waitpid then reaps it so no zombie is
    // left.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    const std::size_t bar1 = out.find('|');
    const std::size_t bar2 = out.find('|', bar1 + 1);
    if (bar1 == std::string::npos || bar2 == std::string::npos)
        return run;
    run.entry = std::stoi(out.substr(0, bar1));
    run.echoRestored = out.substr(bar1 + 1, bar2 - bar1 - 1) == "echo";
    // The PIN is everything after the second bar, and is empty for any entry other than Ok.
    run.pin = out.substr(bar2 + 1);
    return run;
}

TEST(PinOnTerminal, SameEntryTwiceIsTakenWithoutEcho)
{
    const PtyRun run = AskOnPty({"good-pin-9\n", "good-pin-9\n"});
    EXPECT_EQ(run.entry, static_cast<int>(PinEntry::Ok)) << run.screen;
    EXPECT_EQ(run.pin, "good-pin-9");
    EXPECT_TRUE(run.echoRestored);
    EXPECT_NE(run.screen.find("Input User PIN:"), std::string::npos) << run.screen;
    EXPECT_NE(run.screen.find("Confirm User PIN:"), std::string::npos) << run.screen;
    // The typed text is not on the screen, so echo was off while it was being typed.
    EXPECT_EQ(run.screen.find("good-pin"), std::string::npos) << run.screen;
}

TEST(PinOnTerminal, TwoDifferentEntriesAreRefused)
{
    // Both pairs differ. After the second mismatch the result is Refused, with no PIN, and echo is
    // back on.
    const PtyRun run = AskOnPty({"first-pin-1\n", "first-pin-2\n", "4444\n", "4445\n"});
    EXPECT_EQ(run.entry, static_cast<int>(PinEntry::Refused)) << run.screen;
    EXPECT_EQ(run.pin, "");
    EXPECT_TRUE(run.echoRestored);
    EXPECT_NE(run.screen.find("Confirm PIN is different from Input!"), std::string::npos)
        << run.screen;
    EXPECT_EQ(run.screen.find("first-pin"), std::string::npos) << run.screen;
}

TEST(PinOnTerminal, ShortOrEmptyEntryIsAskedAgain)
{
    // "123" is too short, so it is asked for again rather than ending the question. The following
    // pair then succeeds.
    const PtyRun run = AskOnPty({"123\n", "12345\n", "12345\n"});
    EXPECT_EQ(run.entry, static_cast<int>(PinEntry::Ok)) << run.screen;
    EXPECT_EQ(run.pin, "12345");
    EXPECT_NE(run.screen.find("4 to 16 characters"), std::string::npos) << run.screen;

    // An empty line gets its own message, not the length rule's.
    const PtyRun empty = AskOnPty({"\n", "abcd\n", "abcd\n"});
    EXPECT_EQ(empty.entry, static_cast<int>(PinEntry::Ok)) << empty.screen;
    EXPECT_NE(empty.screen.find("Please input User PIN!"), std::string::npos) << empty.screen;
}

TEST(PinOnTerminal, CtrlCAndCtrlDEndTheQuestionWithEchoBack)
{
    // "half" has no newline, so it is still unread in the line buffer when Ctrl-C arrives. No PIN
    // may come out of it.
    const PtyRun interrupted = AskOnPty({"half"}, true);
    EXPECT_EQ(interrupted.entry, static_cast<int>(PinEntry::Interrupted)) << interrupted.screen;
    EXPECT_TRUE(interrupted.echoRestored);
    EXPECT_EQ(interrupted.pin, "");

    // 0x04 is Ctrl-D. On an empty line it makes the terminal read return end of input, which must
    // map to Ended.
    const PtyRun ended = AskOnPty({"\x04"});
    EXPECT_EQ(ended.entry, static_cast<int>(PinEntry::Ended)) << ended.screen;
    EXPECT_TRUE(ended.echoRestored);
}

} // namespace
