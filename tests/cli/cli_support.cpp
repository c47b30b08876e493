/*
 * Runs the command-line program as a child process for the tests and parses its JSON output.
 * CliProcess forks and execs it in a session of its own, with standard input from /dev/null,
 * standard output and error on non-blocking pipes and, when asked, a PIN on descriptor 3. Pump
 * drains whichever pipe has data, and Wait pumps until both pipes close or the timeout passes,
 * then reaps the child, killing it if needed. RunCliOnPty instead gives the child a new
 * pseudo-terminal and types each answer once its prompt appears. JsonDoc owns a parsed cJSON tree
 * and finds members by dotted path.
 */
#include "cli_support.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testbed/pin_hash.h"

namespace clitest {
namespace {

using steady = std::chrono::steady_clock;

// Reads until the descriptor has nothing more for now, which relies on the non-blocking mode the
// constructor sets. Returns true while the stream is open; on end of file or any other error it
// closes the descriptor and sets it to -1, which Pump and Wait take as that stream being finished.
bool ReadSome(int& fd, std::string& into)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return true;
        close(fd);
        fd = -1;
        return false;
    }
}

// In the forked child: becomes the program with the call's arguments and
// environment.
[[noreturn]] void ExecCli(const CliCall& call)
{
    // putenv keeps the pointer rather than a copy; the strings stay valid because the child execs
    // or exits right after.
    for (const std::string& e : call.env)
        putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    std::string program = LUMORA_CLI_PROGRAM;
    argv.push_back(program.data());
    // execv takes non-const char pointers, so the arguments are copied into strings the vector can
    // point into.
    std::vector<std::string> copy = call.args;
    for (std::string& a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. 127 is the status shells use for a program that could not be
    // run, and _exit skips atexit handlers and the stdio buffers inherited from the test.
    _exit(127);
}

} // namespace

CliProcess::CliProcess(const CliCall& call) : m_timeoutSeconds(call.timeoutSeconds)
{
    // pin stays {-1, -1} without withPinFd, which the parent's close check below relies on.
    int out[2], err[2], pin[2] = {-1, -1};
    // On a failure here the object keeps m_pid and both streams at -1, so Wait returns a result
    // with exitCode -1.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return;
    if (call.withPinFd) {
        if (pipe2(pin, O_CLOEXEC) != 0)
            return;
        // Small PINs fit the pipe's buffer, so the test never waits on the reader.
        if (write(pin[1], call.pinFdData.data(), call.pinFdData.size()) !=
            static_cast<ssize_t>(call.pinFdData.size()))
            return;
        // Closing the write end lets the program read end of file after the PIN.
        close(pin[1]);
    }
    m_pid = fork();
    if (m_pid == 0) {
        // A session of its own: no controlling terminal to ask on.
        setsid();
        // Anything the program reads from standard input gets end of file at once.
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        if (call.withPinFd)
            dup2(pin[0], 3); // dup2 clears close-on-exec on the copy
        // The pipes were made with O_CLOEXEC, so only the copies on descriptors 0 to 3 survive the
        // exec.
        ExecCli(call);
    }
    // The parent closes its write ends so that each read end reports end of file once the child
    // has closed its own.
    close(out[1]);
    close(err[1]);
    if (pin[0] >= 0)
        close(pin[0]);
    m_out = out[0];
    m_err = err[0];
    // Non-blocking reads let ReadSome stop on an empty pipe instead of hanging.
    fcntl(m_out, F_SETFL, fcntl(m_out, F_GETFL) | O_NONBLOCK);
    fcntl(m_err, F_SETFL, fcntl(m_err, F_GETFL) | O_NONBLOCK);
}

CliProcess::~CliProcess()
{
    // Killing and reaping here means a test that never calls Wait leaves no running or zombie
    // child; after Wait, m_pid is -1 and this step is skipped.
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
    if (m_out >= 0)
        close(m_out);
    if (m_err >= 0)
        close(m_err);
}

void CliProcess::Signal(int signal) const
{
    if (m_pid > 0)
        kill(m_pid, signal);
}

void CliProcess::Pump(int ms)
{
    // poll ignores a negative descriptor and reports no events for it, so a stream that has
    // already closed is skipped.
    pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
    // On a timeout or an error nothing is read.
    if (poll(fds, 2, ms) <= 0)
        return;
    if (m_out >= 0 && fds[0].revents != 0)
        ReadSome(m_out, m_result.out);
    if (m_err >= 0 && fds[1].revents != 0)
        ReadSome(m_err, m_result.err);
}

const std::string& CliProcess::ErrSoFar(int ms)
{
    Pump(ms);
    return m_result.err;
}

CliResult CliProcess::Wait()
{
    // One deadline covers both draining the output and waiting for the exit.
    const auto deadline = steady::now() + std::chrono::seconds(m_timeoutSeconds);
    while ((m_out >= 0 || m_err >= 0) && steady::now() < deadline)
        Pump(100);
    if (m_pid <= 0)
        return m_result;
    int status = 0;
    for (;;) {
        // Polled with WNOHANG so the same deadline applies. A program that closed its streams but
        // keeps running is killed once the deadline passes, and the result keeps exitCode -1 and
        // signal 0.
        const pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid)
            break;
        if (r < 0 || steady::now() >= deadline) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            m_pid = -1;
            return m_result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    m_pid = -1;
    // exitCode or signal is set according to how the process ended.
    if (WIFEXITED(status))
        m_result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        m_result.signal = WTERMSIG(status);
    return m_result;
}

CliResult RunCli(const CliCall& call)
{
    CliProcess process(call);
    return process.Wait();
}

CliResult RunCliOnPty(const CliCall& call, const std::vector<PtyAnswer>& answers)
{
    CliResult result;
    int master = -1;
    // The child gets the new pty as its controlling terminal and standard streams; its output and
    // the terminal's echo of typed keys both arrive on master.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return result;
    if (pid == 0) {
        ExecCli(call);
    }
    const auto deadline = steady::now() + std::chrono::seconds(call.timeoutSeconds);
    // next indexes the answer being awaited. searchFrom keeps a later search from matching the
    // same prompt text again: with two answers to "PIN: ", the second is sent only once a second
    // "PIN: " appears after the first.
    std::size_t next = 0;
    std::size_t searchFrom = 0;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buffer[1024];
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0)
                break; // EIO once the program has gone
            result.out.append(buffer, static_cast<std::size_t>(n));
        }
        // The prompt is searched for in all output read so far, so a prompt split across two reads
        // is still found.
        if (next < answers.size()) {
            const std::size_t at = result.out.find(answers[next].prompt, searchFrom);
            if (at != std::string::npos) {
                searchFrom = at + answers[next].prompt.size();
                const std::string& keys = answers[next].keys;
                if (write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
                    break;
                ++next;
            }
        }
        if (steady::now() >= deadline)
            break;
    }
    close(master);
    int status = 0;
    // The loop ends when the program exits, a write fails or the deadline passes. The child then
    // gets ten more seconds before it is killed, and in that case exitCode stays -1.
    const auto reapBy = steady::now() + std::chrono::seconds(10);
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (steady::now() >= reapBy) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // No signal is recorded here; a program ended by a signal leaves exitCode at -1.
    if (WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    return result;
}

// cJSON_Parse returns null for text that is not JSON, and every lookup then finds nothing.
JsonDoc::JsonDoc(const std::string& text) : m_root(cJSON_Parse(text.c_str())) {}

JsonDoc::~JsonDoc()
{
    cJSON_Delete(m_root);
}

// Splits the path at dots and takes one step per part. A part made only of digits is an index when
// the current item is an array; any other part is an object key, matched case-sensitively. For
// "tokens.0.serial": "tokens" from the root, item 0 of that array, then its "serial". A missing
// step gives null and ends the walk.
const cJSON* JsonDoc::At(const std::string& path) const
{
    const cJSON* item = m_root;
    std::size_t from = 0;
    while (item != nullptr && from <= path.size()) {
        const std::size_t dot = path.find('.', from);
        const std::string part = path.substr(from, dot - from);
        if (cJSON_IsArray(item) && !part.empty() &&
            part.find_first_not_of("0123456789") == std::string::npos)
            item = cJSON_GetArrayItem(item, std::atoi(part.c_str()));
        else
            item = cJSON_GetObjectItemCaseSensitive(item, part.c_str());
        if (dot == std::string::npos)
            break;
        from = dot + 1;
    }
    return item;
}

std::string JsonDoc::String(const std::string& path) const
{
    const cJSON* item = At(path);
    // Returning a marker instead of null lets EXPECT_EQ compare safely and shows the marker in the
    // failure text.
    return cJSON_IsString(item) ? item->valuestring : "<not a string>";
}

double JsonDoc::Number(const std::string& path, double fallback) const
{
    const cJSON* item = At(path);
    // A missing member, or one that is not a number, gives the fallback.
    return cJSON_IsNumber(item) ? item->valuedouble : fallback;
}

bool JsonDoc::IsTrue(const std::string& path) const
{
    return cJSON_IsTrue(At(path));
}

bool JsonDoc::IsNull(const std::string& path) const
{
    return cJSON_IsNull(At(path));
}

// Builds one [slot N] section with the serial, a cert_file line only when a certificate file is
// given, and the hash of a fixed user PIN. extra comes last, so its lines fall within this slot's
// section.
std::string TokenSlot(int slot, const std::string& serial, const std::string& certFile,
                      const std::string& extra)
{
    std::string text = "[slot " + std::to_string(slot) + "]\nserial = " + serial + "\n";
    if (!certFile.empty())
        text += "cert_file = " + certFile + "\n";
    return text + "user_pin_sha256 = " + pin_sha256_hex("old-pin-1234") + "\n" + extra;
}

} // namespace clitest
