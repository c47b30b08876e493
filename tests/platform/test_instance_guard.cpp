/*
 * Tests the platform instance guard: where it puts its lock and marker files, how it refuses a
 * private folder that is not safely the user's, how it tells whether a socket peer is another
 * user, and that core dumps get turned off. Each InstanceGuard test gets its own world-writable
 * sticky folder to use as TMPDIR. ScopedEnv sets or clears XDG_RUNTIME_DIR and TMPDIR for a test
 * and restores them afterwards, so the guard's lookups land only in that folder. Cases that need
 * root to set up are skipped at run time, and tests that change process state do so in a forked
 * child.
 */
#include "platform/instance_guard.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// A user and group id other than the test's own, used to give a folder, and a connecting child, a
// different owner.
constexpr uid_t kOtherUser = 65534;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv
{
public:
    // Reads the old value before changing it; a null value unsets the variable for the object's
    // lifetime.
    ScopedEnv(const char* name, const char* value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        // Kept apart from m_old, so a variable that was set to an empty string is put back as set
        // rather than unset.
        m_had = std::getenv(name) != nullptr;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // m_name is stored as a pointer, not copied, so the string passed in must outlive the object.
    ~ScopedEnv()
    {
        if (m_had)
            setenv(m_name, m_old.c_str(), 1);
        else
            unsetenv(m_name);
    }

private:
    const char* m_name;
    std::string m_old;
    bool m_had = false;
};

// A shared folder like /tmp, private to one test.
class InstanceGuard : public ::testing::Test
{
protected:
    // mkdtemp fills in the XXXXXX and creates an owner-only folder; chmod then opens it to
    // everyone with the sticky bit, as a shared temporary folder is.
    void SetUp() override
    {
        char pattern[] = "/tmp/lumora-guard-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_base = pattern;
        ASSERT_EQ(chmod(m_base.c_str(), 01777), 0);
        // The path the guard is expected to derive from TMPDIR and the real user id; SetUp does
        // not create it.
        m_private = m_base + "/korvan-lumora-" + std::to_string(getuid());
    }
    void TearDown() override { fs::remove_all(m_base); }

    std::string m_base;
    std::string m_private;
};

// With no runtime folder, the guard must create its private folder under TMPDIR with mode 0700 and
// take the lock as the first instance.
TEST_F(InstanceGuard, WithoutRuntimeDirTheGuardLivesInAPrivateFolder)
{
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv tmp("TMPDIR", m_base.c_str());

    EXPECT_EQ(platform::InstanceGuardPath(),
              m_private + "/5E0B7A13_2F64_4C8D_9A1E_C3D48F6B2A07.lock");
    EXPECT_EQ(platform::InstanceMarkerFile("korvan-lumora"), m_private + "/korvan-lumora");
    EXPECT_EQ(platform::AcquireInstanceGuard(), platform::GuardState::First);
    // lstat rather than stat, so a symbolic link would show up as a link and fail the folder
    // check.
    struct stat info = {};
    ASSERT_EQ(lstat(m_private.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // A lock on its own open file conflicts even inside one process.
    EXPECT_EQ(platform::AcquireInstanceGuard(), platform::GuardState::AlreadyRunning);
}

// Each case leaves a different wrong thing at the private path, and every one must make the guard
// refuse, hand out no paths, and name the path in its error.
TEST_F(InstanceGuard, FolderNotSafelyOursIsRefused)
{
    const std::string elsewhere = m_base + "/elsewhere";
    struct Case
    {
        const char* name;
        std::function<bool()> prepare; // false: cannot be set up here
        const char* reason;            // empty: any reason
    };
    // The reason is matched as a substring of the error, so the empty reason of the link and file
    // cases matches any message.
    const Case cases[] = {
        {"open to others", [&] { return mkdir(m_private.c_str(), 0755) == 0; },
         "open to other users"},
        {"open to the group", [&] { return mkdir(m_private.c_str(), 0750) == 0; },
         "open to other users"},
        {"link to a private folder",
         [&] {
             return mkdir(elsewhere.c_str(), 0700) == 0 &&
                    symlink(elsewhere.c_str(), m_private.c_str()) == 0;
         },
         ""},
        {"plain file",
         [&] {
             const int fd = open(m_private.c_str(), O_CREAT | O_WRONLY, 0600);
             return fd >= 0 && close(fd) == 0;
         },
         ""},
        {"another user's folder",
         [&] {
             return mkdir(m_private.c_str(), 0700) == 0 &&
                    chown(m_private.c_str(), kOtherUser, kOtherUser) == 0;
         },
         "belongs to another user"},
    };

    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv tmp("TMPDIR", m_base.c_str());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing both paths first keeps each case from seeing what the case before it made.
        fs::remove_all(m_private);
        fs::remove_all(elsewhere);
        // A setup step that fails, such as chown without root, returns false, and the case is
        // skipped with a note rather than failed.
        if (!c.prepare()) {
            std::printf("skipped: %s (needs root)\n", c.name);
            continue;
        }
        // Asked directly with the test's base folder, the helper must give an empty path and the
        // same error the guard reports below.
        const platform::RuntimeDir dir = platform::PrivateRuntimeDir(m_base);
        EXPECT_EQ(dir.path, "");
        EXPECT_NE(dir.error.find(m_private), std::string::npos) << dir.error;
        EXPECT_NE(dir.error.find(c.reason), std::string::npos) << dir.error;

        std::string why;
        EXPECT_EQ(platform::AcquireInstanceGuard(&why), platform::GuardState::Refused);
        // The guard's reason must match the helper's error word for word.
        EXPECT_EQ(why, dir.error);
        EXPECT_EQ(platform::InstanceGuardPath(), "");
        EXPECT_EQ(platform::InstanceMarkerFile("korvan-lumora"), "");
        // Nothing was put inside a folder that is not ours.
        EXPECT_FALSE(fs::exists(elsewhere + "/5E0B7A13_2F64_4C8D_9A1E_C3D48F6B2A07.lock"));
    }
}

// A given runtime folder is used directly, with no private subfolder made inside it.
TEST_F(InstanceGuard, RuntimeDirIsUsedAsItIs)
{
    ScopedEnv runtime("XDG_RUNTIME_DIR", m_base.c_str());
    EXPECT_EQ(platform::InstanceGuardPath(), m_base + "/5E0B7A13_2F64_4C8D_9A1E_C3D48F6B2A07.lock");
    EXPECT_EQ(platform::InstanceMarkerFile("lumora-copy"), m_base + "/lumora-copy");
    EXPECT_FALSE(fs::exists(m_private));
}

// Covers a same-user peer from socketpair, a descriptor that is not a socket, and, only as root, a
// connection from a child that switched to kOtherUser.
TEST_F(InstanceGuard, PeerOfAnotherUserIsTold)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_TRUE(platform::PeerIsSameUser(pair[0]));
    close(pair[0]);
    close(pair[1]);

    // A plain file has no peer.
    const int file = open(m_base.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(file, 0);
    EXPECT_FALSE(platform::PeerIsSameUser(file));
    close(file);

    if (getuid() != 0)
        GTEST_SKIP() << "only root can connect as another user";
    const std::string path = m_base + "/listener";
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copying at most one byte less than the field leaves room for the terminating zero that the
    // zero-initialised address already holds.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Opened to all so that the child, once it is another user, may still connect.
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);
    ASSERT_EQ(listen(listener, 1), 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // setgid comes first, because after setuid the child would no longer be allowed to change
        // its group.
        if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0)
            _exit(2);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        // Exit code 0 means connected; 2 and 3 tell which step failed in the child.
        _exit(fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
                  ? 0
                  : 3);
    }
    // Accepting before waitpid works because the child's connect completes against the listen
    // backlog without waiting for accept.
    const int accepted = accept(listener, nullptr, nullptr);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_GE(accepted, 0);
    EXPECT_FALSE(platform::PeerIsSameUser(accepted));
    close(accepted);
    close(listener);
}

TEST(CoreDumps, AreTurnedOff)
{
    // In a child, so the test program itself stays as it was.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        platform::DisableCoreDumps();
        struct rlimit limit = {};
        // Both the soft and the hard limit must be zero, so the process cannot raise the limit
        // again.
        const bool noCore =
            getrlimit(RLIMIT_CORE, &limit) == 0 && limit.rlim_cur == 0 && limit.rlim_max == 0;
        const bool notDumpable = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
        _exit((noCore ? 0 : 1) | (notDumpable ? 0 : 2));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: core size limit left, 2: still dumpable";
}

} // namespace
