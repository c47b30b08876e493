/*
 * Keeps one instance per user through an advisory flock on a lock file in a per-user runtime
 * folder, where the marker socket also lives. InstanceRuntimeDir chooses that folder, falling back
 * to a checked private subfolder of the temporary folder; every path built on it comes back empty
 * when the folder is refused. AcquireInstanceGuard must hold the lock before RecordGuardHolder
 * writes a name into the file that GuardHolder reads at a later start.
 */
#include "platform/instance_guard.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

RuntimeDir PrivateRuntimeDir(const std::string& base)
{
    // The user id gives each user their own folder under a shared base; EEXIST is accepted because
    // an existing folder gets the same checks below.
    const std::string path = base + "/korvan-lumora-" + std::to_string(getuid());
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return {{}, path + ": " + std::strerror(errno)};
    // Checked through an open descriptor, so a link put in its place is not followed.
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return {{}, path + ": " + std::strerror(errno)};
    struct stat info = {};
    const bool statted = fstat(fd, &info) == 0;
    close(fd);
    if (!statted || !S_ISDIR(info.st_mode))
        return {{}, path + ": not a folder"};
    if (info.st_uid != getuid())
        return {{}, path + ": belongs to another user"};
    // Any group or other bit refuses: 0750 or 0701 fail, 0700 passes.
    if ((info.st_mode & 077) != 0)
        return {{}, path + ": open to other users"};
    return {path, {}};
}

RuntimeDir InstanceRuntimeDir()
{
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (dir != nullptr && dir[0] == '/')
        return {dir, {}};
    // A fixed name in the shared /tmp could be taken first by another user.
    const char* tmp = std::getenv("TMPDIR");
    return PrivateRuntimeDir(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp");
}

std::string InstanceGuardPath()
{
    const RuntimeDir dir = InstanceRuntimeDir();
    if (dir.path.empty())
        return {};
    return dir.path + "/" + kInstanceGuardName + ".lock";
}

GuardState AcquireInstanceGuard(std::string* why)
{
    const RuntimeDir dir = InstanceRuntimeDir();
    if (dir.path.empty()) {
        if (why != nullptr)
            *why = dir.error;
        return GuardState::Refused;
    }
    const std::string path = dir.path + "/" + kInstanceGuardName + ".lock";
    const GuardState state = AcquireInstanceGuardAt(path, true);
    if (state == GuardState::Refused && why != nullptr)
        *why = path + ": belongs to another user";
    return state;
}

GuardState AcquireInstanceGuardAt(const std::string& path, bool checkOwner)
{
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A lock file that cannot be opened, including a symbolic link, yields First, so the program
    // runs unguarded.
    if (fd < 0)
        return GuardState::First;
    if (checkOwner) {
        struct stat info = {};
        // Catches a lock file that another user already placed here, which O_CREAT would open as
        // it is.
        if (fstat(fd, &info) != 0 || info.st_uid != getuid()) {
            close(fd);
            return GuardState::Refused;
        }
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        // Only EWOULDBLOCK means another holder; any other flock failure lets this process run as
        // if it were first.
        return error == EWOULDBLOCK ? GuardState::AlreadyRunning : GuardState::First;
    }
    // The descriptor stays open: the lock lasts as long as this process.
    return GuardState::First;
}

void RecordGuardHolder(const std::string& name)
{
    const std::string path = InstanceGuardPath();
    if (path.empty())
        return;
    const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    // Only a courtesy for the next start: a failed write just leaves it unnamed.
    const std::string line = name + "\n";
    // There is no O_CREAT above, so nothing is written when no guard file exists. Truncation
    // follows only a full write and cuts off a longer earlier name: "ab\n" written over "abcdef\n"
    // leaves three bytes.
    if (pwrite(fd, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size())) {
        const int ignored = ftruncate(fd, static_cast<off_t>(line.size()));
        (void)ignored;
    }
    close(fd);
}

std::string GuardHolder()
{
    const std::string path = InstanceGuardPath();
    if (path.empty())
        return {};
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {};
    char buffer[128] = {};
    // Reading needs no lock, since flock is advisory; without a newline, all the bytes read are
    // returned.
    const ssize_t n = pread(fd, buffer, sizeof buffer - 1, 0);
    close(fd);
    if (n <= 0)
        return {};
    std::string name(buffer, static_cast<std::size_t>(n));
    return name.substr(0, name.find('\n'));
}

std::string InstanceMarkerFile(const std::string& exeBaseName)
{
    const RuntimeDir dir = InstanceRuntimeDir();
    if (dir.path.empty())
        return {};
    return dir.path + "/" + exeBaseName;
}

bool PeerIsSameUser(int fd)
{
    struct ucred peer = {};
    socklen_t size = sizeof peer;
    // A failed call or a short result counts as a different user.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer)
        return false;
    return peer.uid == getuid();
}

void DisableCoreDumps()
{
    // Both: a zero limit alone still lets a core pipe handler collect the dump.
    (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Soft and hard limits are both zero, so an unprivileged process cannot raise the core limit
    // again.
    const struct rlimit none = {0, 0};
    (void)setrlimit(RLIMIT_CORE, &none);
}

} // namespace platform
