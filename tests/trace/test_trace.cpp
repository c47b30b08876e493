/*
 * Tests debug_trace and the trace file helpers. Each TraceTest makes a fresh folder with mkdtemp,
 * points set_trace_file at trace.log inside it, and afterwards returns to the default place and
 * deletes the folder. The tests cover the line prefix (UTC time, process and thread ids in upper
 * hex), appending, private modes, symlinks, the line size limit, empty input, unwritable places,
 * fifos, and the default path from XDG_STATE_HOME or HOME. scoped_env swaps one environment
 * variable and re-runs tzset; ends_in_time runs a call in a forked child with a five-second limit.
 */
#include "trace/trace.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Upper case with no leading zeros or 0x, matching the id fields of the trace prefix; 16 bytes
// hold any 32-bit value's eight digits and the terminator.
std::string hex(unsigned value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

// Sets an environment variable for one test and puts the old value back.
class scoped_env
{
public:
    // The old value is read before the change so the destructor can put it back; a null `value`
    // unsets the variable.
    scoped_env(const char* name, const char* value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
        // tzset makes a TZ change take effect for local-time conversions in this process.
        tzset();
    }
    ~scoped_env()
    {
        if (m_old)
            setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            unsetenv(m_name.c_str());
        tzset();
    }

private:
    std::string m_name;
    // Empty when the variable was unset, so the destructor unsets it rather than setting it to an
    // empty string.
    std::optional<std::string> m_old;
};

class TraceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place and creates the folder; ASSERT in SetUp ends the
        // test if that fails.
        char templ[] = "/tmp/lumora-trace-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        m_dir = templ;
        m_file = m_dir / "trace.log";
        set_trace_file(m_file.string());
    }
    void TearDown() override
    {
        // An empty name returns the trace to its default place, which
        // TraceDefaultPlaceFollowsXdgStateHome relies on.
        set_trace_file("");
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    fs::path m_dir;
    fs::path m_file;
};

} // namespace

TEST_F(TraceTest, TracePrefixIsUtcThenProcessAndThreadInUpperHex)
{
    // Local time eleven hours ahead of UTC, so a local time stamp would show.
    scoped_env tz("TZ", "XYZ-11");
    timespec before{}, after{};
    pid_t tid = 0;
    // before and after bracket the trace call; both are cut to whole milliseconds, like the
    // three-digit field, so a correct UTC stamp lies between them, while a local stamp would be
    // eleven hours off.
    clock_gettime(CLOCK_REALTIME, &before);
    // Tracing from a second thread makes the thread id differ from the process id, checked at the
    // end.
    std::thread([&] {
        tid = gettid();
        debug_trace("ssl_init: client: %p", reinterpret_cast<void*>(0x1234));
    }).join();
    clock_gettime(CLOCK_REALTIME, &after);

    std::string text = read_file(m_file);
    std::smatch m;
    std::regex line(R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2})\.(\d{3}) )"
                    R"(\[([0-9A-F]+)-([0-9A-F]+)\] ssl_init: client: 0x1234\n$)");
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;

    tm stamp{};
    stamp.tm_year = std::stoi(m[1]) - 1900;
    stamp.tm_mon = std::stoi(m[2]) - 1;
    stamp.tm_mday = std::stoi(m[3]);
    stamp.tm_hour = std::stoi(m[4]);
    stamp.tm_min = std::stoi(m[5]);
    stamp.tm_sec = std::stoi(m[6]);
    // timegm reads the fields as UTC: 00:00:01.250 on 1970/01/01 gives 1 * 1000 + 250 = 1250 ms.
    long long ms = static_cast<long long>(timegm(&stamp)) * 1000 + std::stoi(m[7]);
    EXPECT_GE(ms, static_cast<long long>(before.tv_sec) * 1000 + before.tv_nsec / 1000000);
    EXPECT_LE(ms, static_cast<long long>(after.tv_sec) * 1000 + after.tv_nsec / 1000000);

    EXPECT_EQ(m[8], hex(static_cast<unsigned>(getpid())));
    EXPECT_EQ(m[9], hex(static_cast<unsigned>(tid)));
    EXPECT_NE(m[8], m[9]);
}

TEST_F(TraceTest, TraceMessageEndingInLineFeedLeavesEmptyLine)
{
    // The message's own line feed is kept and the trace adds another, leaving an empty line.
    debug_trace("client.conn:%p\n", reinterpret_cast<void*>(0xabc));
    std::string text = read_file(m_file);
    EXPECT_TRUE(text.ends_with("] client.conn:0xabc\n\n")) << text;
}

TEST_F(TraceTest, TraceLinesAreAppendedToEarlierContent)
{
    // Content written before any trace call must survive, so the trace appends rather than
    // truncating.
    write_file(m_file, "earlier line\n");
    debug_trace("first %d", 1);
    debug_trace("second %s", "two");
    std::string text = read_file(m_file);
    std::regex lines(R"(^earlier line\n[^\n]+\] first 1\n[^\n]+\] second two\n$)");
    EXPECT_TRUE(std::regex_match(text, lines)) << text;
}

TEST_F(TraceTest, TraceFileAndMissingFolderAreCreatedPrivate)
{
    // Two folder levels below m_dir do not exist yet and must be created by the trace call.
    fs::path nested = m_dir / "state" / "korvan-lumora" / ".varnotrace.log";
    set_trace_file(nested.string());
    debug_trace("SSL_new: client->ssl: %p", static_cast<void*>(nullptr));

    struct stat st
    {
    };
    ASSERT_EQ(stat(nested.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Masking with 07777 keeps the permission and setuid, setgid and sticky bits and drops the
    // file type bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(nested.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(TraceTest, TraceFileOpenToOthersIsNarrowed)
{
    // Each mode gives group or others read or write access; removing the file first makes each
    // pass start from a new file.
    for (mode_t wide : {0644, 0666, 0620}) {
        SCOPED_TRACE(wide);
        fs::remove(m_file);
        write_file(m_file, "earlier line\n");
        ASSERT_EQ(chmod(m_file.c_str(), wide), 0);
        debug_trace("next %d", 1);
        struct stat st = {};
        ASSERT_EQ(stat(m_file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_TRUE(read_file(m_file).starts_with("earlier line\n"));
    }
}

// The prefix is "YYYY/MM/DD HH:MM:SS.mmm [PID-TID] ": 28 characters and the
// two numbers; on the main thread the thread id is the process id.
TEST_F(TraceTest, TraceLineReachingLimitIsDroppedWhole)
{
    // With a process id of 0x1A2B, both ids are four digits, so the prefix is 28 + 2 * 4 = 36
    // characters.
    const size_t prefix = 28 + 2 * hex(static_cast<unsigned>(getpid())).size();
    ASSERT_EQ(static_cast<pid_t>(gettid()), getpid());
    struct
    {
        size_t line_text; // prefix and message
        bool written;
    } cases[] = {{1020, true}, {1021, true}, {1022, false}, {1023, false}, {5000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line_text);
        // Removing the file first lets exists() show whether this case wrote anything.
        fs::remove(m_file);
        std::string message(c.line_text - prefix, 'x');
        debug_trace("%s", message.c_str());
        std::string text = read_file(m_file);
        if (c.written) {
            EXPECT_EQ(text.size(), c.line_text + 1);
            EXPECT_TRUE(text.ends_with(message + "\n"));
        } else {
            EXPECT_FALSE(fs::exists(m_file));
        }
    }
}

TEST_F(TraceTest, TraceEmptyMessageOrTextWritesNothing)
{
    // An empty formatted message, and empty or null text passed to append_trace_file, must not
    // even create the file.
    debug_trace("%s", "");
    append_trace_file("");
    append_trace_file(nullptr);
    EXPECT_FALSE(fs::exists(m_file));
}

TEST_F(TraceTest, TraceDoesNotFollowLinkAtFilePlace)
{
    fs::path target = m_dir / "target";
    write_file(target, "keep me\n");
    // The trace file's place is a symlink to target; target must keep its text and the link must
    // stay a link.
    fs::create_symlink(target, m_file);

    debug_trace("ssl_init: *conn: %p", reinterpret_cast<void*>(0x10));

    EXPECT_EQ(read_file(target), "keep me\n");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(m_file)));
}

// Runs `fn` in a child process and says whether it ended by itself within
// five seconds, so a trace call that hangs fails the test instead of stalling it.
bool ends_in_time(void (*fn)())
{
    // The child runs fn and leaves with _exit, which skips atexit handlers and stdio flushing
    // inherited from the parent.
    pid_t child = fork();
    if (child == 0) {
        fn();
        _exit(0);
    }
    if (child < 0)
        return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    // Polls every 10 ms with WNOHANG; past the deadline the child is killed and reaped, so no
    // zombie is left.
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // True only for a normal exit with status 0; death by a signal counts as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(TraceTest, TraceUnwritablePlaceIsSilent)
{
    fs::path plain = m_dir / "plain";
    write_file(plain, "a file, not a folder\n");
    fs::path folder = m_dir / "folder";
    fs::create_directory(folder);
    fs::path fifo = m_dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // A path under a regular file, a folder, a fifo with no reader, and a /proc file: in each case
    // the trace must return within the time limit.
    const fs::path places[] = {plain / "trace.log", folder, fifo, "/proc/version"};
    for (const auto& place : places) {
        SCOPED_TRACE(place);
        set_trace_file(place.string());
        EXPECT_TRUE(ends_in_time(
            [] { debug_trace("after SSL_write  client->ssl:%p\n", static_cast<void*>(nullptr)); }));
    }
    EXPECT_EQ(read_file(plain), "a file, not a folder\n");
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(TraceTest, TraceSkipsFifoOpenedByReader)
{
    fs::path fifo = m_dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // O_NONBLOCK lets the reader open before any writer exists.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    set_trace_file(fifo.string());

    debug_trace("SSL_connect: client->ssl: %p", reinterpret_cast<void*>(0x20));

    char byte;
    // read returns 0 only when no writer holds the fifo and it is empty, so the trace neither
    // wrote nor kept it open.
    EXPECT_EQ(read(reader, &byte, 1), 0); // no writer left and nothing written
    close(reader);
}

TEST_F(TraceTest, TraceDefaultPlaceFollowsXdgStateHome)
{
    // With no name set, trace_file_path works out the place from the environment each time it is
    // called.
    set_trace_file("");
    {
        scoped_env state("XDG_STATE_HOME", m_dir.c_str());
        fs::path expected = m_dir / "korvan-lumora" / ".varnotrace.log";
        EXPECT_EQ(trace_file_path(), expected.string());
        debug_trace("SSL_new: client->ssl: %p", reinterpret_cast<void*>(0x30));
        EXPECT_TRUE(read_file(expected).ends_with("] SSL_new: client->ssl: 0x30\n"));
    }
    scoped_env home("HOME", m_dir.c_str());
    // Unset, empty and relative XDG_STATE_HOME all fall back to HOME/.local/state.
    for (const char* state : {static_cast<const char*>(nullptr), "", "relative/state"}) {
        scoped_env xdg("XDG_STATE_HOME", state);
        EXPECT_EQ(trace_file_path(),
                  (m_dir / ".local" / "state" / "korvan-lumora" / ".varnotrace.log").string());
    }
}

TEST(TraceName, TraceIdentIsProgramFileName)
{
    // The base name of the running test binary, without its folder.
    EXPECT_EQ(executable_base_name(), "trace_test_trace");
}
