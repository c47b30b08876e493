// Runs korvan-lumora-cli as a process of its own, the way a script would:
// no terminal, its own session, a PIN on a descriptor if the test gives one.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <cjson/cJSON.h>

namespace clitest {

struct CliCall
{
    std::vector<std::string> args;
    std::vector<std::string> env; // NAME=VALUE, added to the test's environment
    bool withPinFd = false;       // hands `pinFdData` over on descriptor 3
    std::string pinFdData;
    int timeoutSeconds = 60;
};

struct CliResult
{
    int exitCode = -1; // -1: killed or did not end in time
    int signal = 0;    // the signal that ended it, if one did
    std::string out;
    std::string err;
};

// A run in progress.
class CliProcess
{
public:
    explicit CliProcess(const CliCall& call);
    ~CliProcess();
    CliProcess(const CliProcess&) = delete;
    CliProcess& operator=(const CliProcess&) = delete;

    pid_t Pid() const { return m_pid; }
    void Signal(int signal) const;
    // Reads what it writes until it ends (or the call's time is up) and reaps it.
    CliResult Wait();
    // What it wrote to standard error so far, waiting up to `ms` for more.
    const std::string& ErrSoFar(int ms);

private:
    void Pump(int ms);

    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    int m_timeoutSeconds = 60;
    CliResult m_result;
};

CliResult RunCli(const CliCall& call);

// Runs it with a fresh pty as its controlling terminal and standard streams;
// each of `answers` is typed once the screen shows its `prompt` (in order).
// `out` of the result holds everything the terminal showed.
struct PtyAnswer
{
    std::string prompt;
    std::string keys;
};
CliResult RunCliOnPty(const CliCall& call, const std::vector<PtyAnswer>& answers);

// The JSON object a --json run printed; null when standard output holds none.
struct JsonDoc
{
    explicit JsonDoc(const std::string& text);
    ~JsonDoc();
    JsonDoc(const JsonDoc&) = delete;
    JsonDoc& operator=(const JsonDoc&) = delete;

    const cJSON* Root() const { return m_root; }
    // A member by dotted path ("tokens.0.serial"); null when absent.
    const cJSON* At(const std::string& path) const;
    std::string String(const std::string& path) const;
    double Number(const std::string& path, double fallback = -1) const;
    bool IsTrue(const std::string& path) const;
    bool IsNull(const std::string& path) const;

private:
    cJSON* m_root = nullptr;
};

// The demo token's slot for the emulator's state file, with extra lines.
std::string TokenSlot(int slot, const std::string& serial, const std::string& certFile,
                      const std::string& extra);

} // namespace clitest
