#include "trace/trace.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "platform/private_file.h"

namespace {

constexpr int kLineSize = 1024;
// Room for the line feed and the terminating zero.
constexpr int kMaxLineText = kLineSize - 2;

std::mutex g_path_mutex;
std::string g_path;

std::string default_trace_path()
{
    // A relative XDG_STATE_HOME is invalid and ignored, as for every XDG folder.
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string base;
    if (state && state[0] == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/')
            return {};
        base = std::string(home) + "/.local/state";
    }
    return base + "/korvan-lumora/.varnotrace.log";
}

// Creates the missing folders above `path`, each private to the user.
void make_parent_folders(const std::string& path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string folder = path.substr(0, slash);
        // An existing folder is fine; anything else shows up when opening.
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return;
    }
}

void open_syslog_once()
{
    // openlog keeps the pointer, so the ident must outlive every syslog call.
    static const std::string ident = executable_base_name();
    static std::once_flag once;
    std::call_once(once, [] { openlog(ident.c_str(), 0, LOG_USER); });
}

} // namespace

std::string executable_base_name()
{
    char target[4096];
    ssize_t n = readlink("/proc/self/exe", target, sizeof target - 1);
    if (n <= 0)
        return {};
    std::string name(target, static_cast<size_t>(n));
    name.erase(0, name.rfind('/') + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0)
        name.erase(dot);
    return name;
}

void set_trace_file(const std::string& path)
{
    std::lock_guard lock(g_path_mutex);
    g_path = path;
}

std::string trace_file_path()
{
    {
        std::lock_guard lock(g_path_mutex);
        if (!g_path.empty())
            return g_path;
    }
    return default_trace_path();
}

void append_trace_file(const char* text)
{
    if (!text || !text[0])
        return;
    std::string path = trace_file_path();
    if (path.empty())
        return;
    // O_NONBLOCK so a FIFO put at this place cannot stall the caller; it has
    // no effect on a regular file.
    constexpr int kFlags =
        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = open(path.c_str(), kFlags, 0600);
    // Folders only when one is missing: a call per folder on every line adds
    // up on a chatty exchange.
    if (fd < 0 && errno == ENOENT) {
        make_parent_folders(path);
        fd = open(path.c_str(), kFlags, 0600);
    }
    if (fd < 0)
        return;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // A file made wider before (or by another program) becomes private
        // again; where that is not allowed, the trace goes on regardless.
        (void)platform::KeepToOwner(fd);
        // Losing a line is acceptable; the trace never reports failures.
        ssize_t ignored = write(fd, text, std::strlen(text));
        (void)ignored;
    }
    close(fd);
}

void debug_trace(const char* format, ...)
{
    if (!format)
        return;
    char line[kLineSize] = {};

    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    int prefix = std::snprintf(line, sizeof line, "%04d/%02d/%02d %02d:%02d:%02d.%03d [%X-%X] ",
                               utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                               utc.tm_min, utc.tm_sec, static_cast<int>(now.tv_nsec / 1000000),
                               static_cast<unsigned>(getpid()), static_cast<unsigned>(gettid()));
    if (prefix <= 0 || prefix >= kMaxLineText)
        return;

    va_list args;
    va_start(args, format);
    int message =
        std::vsnprintf(line + prefix, sizeof line - static_cast<size_t>(prefix), format, args);
    va_end(args);
    // A line that does not fit is dropped whole rather than cut.
    if (message <= 0 || prefix + message >= kMaxLineText)
        return;
    line[prefix + message] = '\n';
    line[prefix + message + 1] = '\0';

    open_syslog_once();
    syslog(LOG_USER | LOG_DEBUG, "%s", line);
    append_trace_file(line);
}
