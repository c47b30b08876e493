/*
 * Supports the benchmarks. It provides a lazily made temporary root folder, child processes
 * started with fork and execve and waited on with a deadline, and the demo files, made once by the
 * service program's init-demo. It also starts that service once and keeps it for the whole run.
 * All state is held in file-level globals, so demo, service_port and fresh_folder reuse what
 * earlier calls made. shut_down stops the service and removes the folder, and a later call then
 * starts again from nothing.
 */
#include "bench_support.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

namespace bench {
namespace {

constexpr int kDemoTimeoutMs = 60000;
constexpr int kListenTimeoutMs = 30000;
constexpr int kStopTimeoutMs = 20000;

// Built on first use by root(); its destructor removes the whole tree.
std::optional<temp_folder> g_root;
std::optional<demo_setup> g_demo;
// Holds -1 whenever no service process is being kept.
pid_t g_service = -1;
// Stays 0 until the service has reported its port, and a later call tries again while it is 0.
uint16_t g_port = 0;
// Counts the folders handed out, so each folder name is unique.
int g_folders = 0;

// Returns an empty path when mkdtemp failed, and callers check for that.
const std::string& root()
{
    if (!g_root)
        g_root.emplace("lumora-bench");
    return g_root->path();
}

std::string env_name(const std::string& entry)
{
    return entry.substr(0, entry.find('='));
}

// The inherited environment with `overrides` put in.
std::vector<std::string> child_environment(const std::vector<std::string>& overrides)
{
    // Inherited entries whose name matches an override are dropped and the overrides are appended.
    // With the override "LANG=C" and an inherited "LANG=en_GB", only "LANG=C" remains.
    std::vector<std::string> result;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& o : overrides)
            replaced = replaced || env_name(o) == env_name(entry);
        if (!replaced)
            result.push_back(entry);
    }
    result.insert(result.end(), overrides.begin(), overrides.end());
    return result;
}

// The pointers point into `strings`, which must stay alive and unchanged until execve. The list
// ends with the null entry that execve requires.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (std::string& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

temp_folder::temp_folder(const char* prefix)
{
    std::string templ = std::string("/tmp/") + prefix + "-XXXXXX";
    // mkdtemp replaces the Xs and makes the folder open to its owner only. On failure m_path stays
    // empty, and users of root() test for that.
    if (mkdtemp(templ.data()))
        m_path = templ;
}

temp_folder::~temp_folder()
{
    std::error_code ignored;
    if (!m_path.empty())
        fs::remove_all(m_path, ignored);
}

pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const spawn_options& options)
{
    // Everything the child needs is made before fork: after it only
    // async-signal-safe calls are allowed.
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<std::string> env_strings = child_environment(options.env);
    std::vector<char*> argv = pointers(argv_strings);
    std::vector<char*> envp = pointers(env_strings);
    const std::string output = options.output_file.empty() ? "/dev/null" : options.output_file;
    // The file is opened close-on-exec, so the parent's copy does not leak into other children.
    // The child's dup2 copies onto descriptors 1 and 2 do not carry the flag.
    int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0)
        return -1;
    const pid_t parent = getpid();

    pid_t pid = fork();
    if (pid == 0) {
        if (options.end_with_parent &&
            (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent))
            _exit(127);
        if (dup2(out, 1) < 0 || dup2(out, 2) < 0)
            _exit(127);
        if (options.probe_fd == 3) {
            // dup2 onto itself would keep close-on-exec.
            if (fcntl(3, F_SETFD, 0) != 0)
                _exit(127);
        } else if (options.probe_fd >= 0 && dup2(options.probe_fd, 3) < 0) {
            _exit(127);
        }
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent no longer needs the output file. If fork failed, pid is -1 and is returned as it
    // is.
    close(out);
    return pid;
}

int wait_child(pid_t pid, int timeout_ms, rusage* usage)
{
    rusage ignored{};
    rusage* into = usage ? usage : &ignored;
    const auto deadline = steady::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    for (;;) {
        // The child is polled every millisecond with WNOHANG so the deadline can be checked. A
        // return of 0 means it is still running.
        pid_t r = wait4(pid, &status, WNOHANG, into);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR)
            return -1;
        if (steady::now() >= deadline) {
            kill(pid, SIGKILL);
            // After SIGKILL, a blocking wait reaps the child so no zombie is left, and EINTR
            // restarts that wait.
            while (wait4(pid, &status, 0, into) < 0 && errno == EINTR) {
            }
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A file that cannot be opened gives an empty string.
std::string read_text_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string file_tail(const std::string& path, std::size_t max_chars)
{
    std::string text = read_text_file(path);
    // For example, a 5000-character log with the default limit gives its last 2000 characters.
    return text.size() > max_chars ? text.substr(text.size() - max_chars) : text;
}

const demo_setup* demo(std::string& error)
{
    // The demo is made once per run: later calls return the cached setup without running init-demo
    // again.
    if (g_demo)
        return &*g_demo;
    if (root().empty()) {
        error = "cannot make a folder under /tmp";
        return nullptr;
    }
    demo_setup d;
    d.dir = root() + "/demo";
    const std::string log = root() + "/init-demo.log";
    spawn_options options;
    options.output_file = log;
    pid_t pid = spawn(LUMORA_BENCH_SERVICE_PROGRAM, {"init-demo", d.dir}, options);
    // A failed start, any non-zero exit or a kill after 60 s all fail the demo, and the error
    // carries the end of the log.
    if (pid < 0 || wait_child(pid, kDemoTimeoutMs) != 0) {
        error = "init-demo failed:\n" + file_tail(log);
        return nullptr;
    }
    d.ca_file = d.dir + "/ca.pem";
    d.service_conf = d.dir + "/service.conf";
    d.client_conf = d.dir + "/client.conf";
    d.token_state = d.dir + "/token.state";
    const std::string der = read_text_file(d.dir + "/token-cert.der");
    d.token_cert.assign(der.begin(), der.end());
    // A missing certificate file reads as empty and is reported the same way as an empty one.
    if (d.token_cert.empty()) {
        error = "init-demo wrote no token certificate";
        return nullptr;
    }
    g_demo = std::move(d);
    return &*g_demo;
}

uint16_t service_port(std::string& error)
{
    if (g_port != 0)
        return g_port;
    const demo_setup* d = demo(error);
    if (!d)
        return 0;
    const std::string log = root() + "/service.log";
    spawn_options options;
    options.output_file = log;
    options.end_with_parent = true;
    // The service is given port 0, and the real port is read back from its log below.
    g_service = spawn(LUMORA_BENCH_SERVICE_PROGRAM,
                      {"serve", "--config", d->service_conf, "--port", "0"}, options);
    if (g_service < 0) {
        error = "cannot start the unlock service";
        return 0;
    }
    static const std::string marker = "listening on 127.0.0.1:";
    const auto deadline = steady::now() + std::chrono::milliseconds(kListenTimeoutMs);
    while (steady::now() < deadline) {
        const std::string text = read_text_file(log);
        const std::size_t at = text.find(marker);
        if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
            g_port = static_cast<uint16_t>(std::atoi(text.c_str() + at + marker.size()));
            if (g_port != 0)
                return g_port;
            break;
        }
        int status = 0;
        // A service that exited before listening has just been reaped here, so there is nothing
        // left to wait for.
        if (waitpid(g_service, &status, WNOHANG) == g_service) {
            g_service = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A service still running without a usable port is killed and reaped before the error is
    // returned.
    if (g_service > 0) {
        kill(g_service, SIGKILL);
        wait_child(g_service, kStopTimeoutMs);
        g_service = -1;
    }
    error = "the unlock service did not come up:\n" + file_tail(log);
    return 0;
}

std::string fresh_folder(const std::string& name)
{
    if (root().empty())
        return {};
    // Two calls with "startup" give startup-1 and then startup-2 under the root.
    std::string path = root() + "/" + name + "-" + std::to_string(++g_folders);
    return mkdir(path.c_str(), 0700) == 0 ? path : std::string();
}

void shut_down()
{
    // The service is stopped before the folder is removed, because its files live there.
    // wait_child kills it if SIGTERM has not ended it within 20 s.
    if (g_service > 0) {
        kill(g_service, SIGTERM);
        wait_child(g_service, kStopTimeoutMs);
        g_service = -1;
    }
    g_port = 0;
    g_demo.reset();
    g_root.reset();
}

} // namespace bench
