/*
 * Tests load_settings, which reads an INI-style file into lumora_settings, and
 * check_service_config, which checks the service part before use. Each test works in a fresh
 * temporary directory made in SetUp and removed in TearDown. write puts a file there and returns
 * its path, and write_ca_pem writes the vector certificate as PEM after optional leading text.
 * without_waiting_on runs a call on another thread so that blocking on a FIFO fails the test after
 * five seconds instead of hanging. Checks cover the accepted syntax, defaults, value ranges,
 * messages naming file, line and setting, and keeping the key out of messages.
 */
#include "service/settings.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {

namespace fs = std::filesystem;

// A key that passes the check. KeyNeverAppearsInMessages and CheckNamesWhatIsMissing look for it,
// or for its first bytes, in error text.
const char kKey[] = "00112233445566778899AABBCCDDEEFF";

class Settings : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = fs::temp_directory_path() / "lumora-settings-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern.data()));
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string write(const std::string& name, const std::string& content)
    {
        const std::string path = dir / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // The token certificate of the envelope vectors, as PEM.
    std::string write_ca_pem(const std::string& name, const std::string& before = "")
    {
        std::ifstream der_file(std::string(LUMORA_SOURCE_DIR) +
                                   "/tests/service/vectors/token_cert.der",
                               std::ios::binary);
        const std::string der{std::istreambuf_iterator<char>(der_file), {}};
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        // d2i_X509 moves p past the bytes it parsed, which is why a copy of the data pointer is
        // passed.
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        EXPECT_NE(nullptr, cert);
        // write puts the leading text in place first, and the PEM is then appended in "a" mode
        // after it.
        const std::string path = write(name, before);
        FILE* f = std::fopen(path.c_str(), "a");
        EXPECT_EQ(1, PEM_write_X509(f, cert));
        std::fclose(f);
        X509_free(cert);
        return path;
    }

    // Runs `call` on another thread and gives up waiting after 5 s, so a call
    // that blocks on the FIFO fails the test instead of hanging it.
    template <typename Call>
    std::pair<int, std::string> without_waiting_on(const std::string& fifo, Call call)
    {
        // The lambda captures call and error by reference. That holds because get() below is
        // reached on every path before this frame ends.
        auto running = std::async(std::launch::async, [&] {
            std::string error;
            const int result = call(error);
            return std::make_pair(result, error);
        });
        if (running.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            // A writer lets the blocked open go on, so the test can end.
            const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            // Closing the writer gives the blocked reader end of file, so the call can return with
            // whatever it makes of an empty read.
            close(writer);
            ADD_FAILURE() << "the call waits for a writer on the FIFO " << fifo;
        }
        // get() waits for the call to finish. Without the writer above it would wait forever, and
        // so would the future's destructor.
        return running.get();
    }

    fs::path dir;
};

// One file exercises the accepted syntax: a UTF-8 byte order mark, CRLF endings, ';' and '#'
// comments, blank lines, blanks around names and '=', and blanks inside section brackets. A
// comment mark ends a value only after blank space, so "our ca;1.pem" stays whole, while trailing
// comments and blanks are cut. "1.3" becomes 0x0304, and a leading "~/" expands with HOME.
TEST_F(Settings, ReadsAGoodFile)
{
    // HOME is set so that the expanded trace path is known.
    setenv("HOME", "/home/tester", 1);
    const std::string path = write("good.conf", "\xEF\xBB\xBF"
                                                "; Korvan Lumora settings\r\n"
                                                "# another comment\n"
                                                "\n"
                                                "[service]\n"
                                                "host = unlock.example.org        ; no default\n"
                                                "  key=00112233445566778899aabbccddeeff\t# hex\n"
                                                "ca_file = /etc/ssl/our ca;1.pem\n"
                                                "tls_min_version = 1.3\r\n"
                                                "timeout_seconds=3600\n"
                                                "   \t\n"
                                                "[ token ]\n"
                                                "module = /opt/token/libmodule.so\n"
                                                "[trace]\n"
                                                "file = ~/.local/state/korvan-lumora/trace.log\n");
    lumora_settings s;
    std::string error;
    ASSERT_EQ(0, load_settings(path, s, error)) << error;
    EXPECT_EQ("unlock.example.org", s.service.host);
    EXPECT_EQ("00112233445566778899aabbccddeeff", s.service.key);
    EXPECT_EQ("/etc/ssl/our ca;1.pem", s.service.ca_file);
    EXPECT_EQ(0x0304, s.service.tls_min_version);
    EXPECT_EQ(3600, s.service.timeout_seconds);
    EXPECT_EQ("/opt/token/libmodule.so", s.module);
    EXPECT_EQ("/home/tester/.local/state/korvan-lumora/trace.log", s.trace_file);
}

// load_settings starts from the built-in defaults instead of keeping what the object held, so
// "left over" is replaced by the default module. Empty sections are allowed.
TEST_F(Settings, DefaultsStandWhereNothingIsSet)
{
    const std::string path = write("short.conf", "[token]\n[service]\nhost = h\n");
    lumora_settings s;
    s.module = "left over";
    std::string error;
    ASSERT_EQ(0, load_settings(path, s, error)) << error;
    const lumora_settings defaults;
    EXPECT_EQ("h", s.service.host);
    EXPECT_EQ("", s.service.key);
    EXPECT_EQ("", s.service.ca_file);
    EXPECT_EQ(0x0303, s.service.tls_min_version);
    EXPECT_EQ(30, s.service.timeout_seconds);
    EXPECT_EQ(defaults.module, s.module);
    EXPECT_EQ("", s.trace_file);
}

// Error codes are read as integers, so "+12" is 12 and "0042" is 42. A trailing comment and blanks
// are cut from the message text.
TEST_F(Settings, ServiceErrorsBesideOtherSettings)
{
    const std::string path =
        write("errors.conf", "[service]\n"
                             "host = h\n"
                             "[service_errors]\n"
                             "3 = The service code is wrong. Check it with the help desk.\n"
                             "4=The service code is no longer valid. Register again (step 1).\n"
                             "500 = The service is down for maintenance.   ; until Monday\n"
                             "-7 = Negative codes count too.\n"
                             "+12 = So does a plus.\n"
                             "0042 = Leading zeros are the same number.\n"
                             "[token]\n"
                             "module = m.so\n");
    lumora_settings s;
    std::string error;
    ASSERT_EQ(0, load_settings(path, s, error)) << error;
    const std::map<int, std::string> expected = {
        {3, "The service code is wrong. Check it with the help desk."},
        {4, "The service code is no longer valid. Register again (step 1)."},
        {500, "The service is down for maintenance."},
        {-7, "Negative codes count too."},
        {12, "So does a plus."},
        {42, "Leading zeros are the same number."},
    };
    EXPECT_EQ(expected, s.service_errors);
    EXPECT_EQ("h", s.service.host);
    EXPECT_EQ("m.so", s.module);

    // A second load without [service_errors] leaves the map empty, so entries are not merged
    // across loads.
    ASSERT_EQ(0, load_settings(write("none.conf", "[service]\nhost = h\n"), s, error)) << error;
    EXPECT_TRUE(s.service_errors.empty());
}

// Versions 1.0 to 1.3 map to 0x0301 to 0x0304. Each case sets one line, so the other value must
// stay at its default of 0x0303 or 30.
TEST_F(Settings, TlsVersionsAndTimeouts)
{
    const struct
    {
        const char* line;
        int version;
        int timeout;
    } cases[] = {
        {"tls_min_version = 1.0", 0x0301, 30}, {"tls_min_version = 1.1", 0x0302, 30},
        {"tls_min_version = 1.2", 0x0303, 30}, {"tls_min_version = 1.3", 0x0304, 30},
        {"timeout_seconds = 1", 0x0303, 1},    {"timeout_seconds = 0042", 0x0303, 42},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        lumora_settings s;
        std::string error;
        ASSERT_EQ(
            0, load_settings(write("v.conf", std::string("[service]\n") + c.line + "\n"), s, error))
            << error;
        EXPECT_EQ(c.version, s.service.tls_min_version);
        EXPECT_EQ(c.timeout, s.service.timeout_seconds);
    }
}

// Every bad file fails with -1 and a message starting "<path>:<line>: " that names the offending
// part. The settings passed in keep their earlier values, here host "untouched". timeout_seconds
// takes 1 to 3600 and rejects words, negatives and units. Error codes must fit an int, so
// 4294967296 is refused. An empty message is an error naming the code and its section.
TEST_F(Settings, BadInputNamesFileLineAndSetting)
{
    const struct
    {
        const char* what;
        std::string content;
        int line;
        const char* names; // what the message must name besides file and line
    } cases[] = {
        {"unknown key", "[service]\nhost = h\nhots = h\n", 3, "hots"},
        {"keys are lower case", "[service]\nHost = h\n", 2, "Host"},
        {"key of another section", "[token]\nhost = h\n", 2, "host"},
        {"unknown section", "[service]\n\n[servce]\nhost = h\n", 3, "servce"},
        {"section not closed", "[service\n", 1, "]"},
        {"setting before any section", "host = h\n[service]\n", 1, "host"},
        {"line without =", "[service]\nhost unlock.example.org\n", 2, "="},
        {"name missing", "[service]\n= h\n", 2, "="},
        {"timeout a word", "[service]\ntimeout_seconds = soon\n", 2, "timeout_seconds"},
        {"timeout zero", "[service]\ntimeout_seconds = 0\n", 2, "timeout_seconds"},
        {"timeout too long", "[service]\ntimeout_seconds = 3601\n", 2, "timeout_seconds"},
        {"timeout huge", "[service]\ntimeout_seconds = 99999999999999999999\n", 2,
         "timeout_seconds"},
        {"timeout negative", "[service]\ntimeout_seconds = -5\n", 2, "timeout_seconds"},
        {"timeout with unit", "[service]\ntimeout_seconds = 30s\n", 2, "timeout_seconds"},
        {"timeout empty", "[service]\ntimeout_seconds =\n", 2, "timeout_seconds"},
        {"version unknown", "[service]\ntls_min_version = 1.4\n", 2, "tls_min_version"},
        {"version spelled", "[service]\ntls_min_version = TLSv1.2\n", 2, "tls_min_version"},
        {"version empty", "[service]\ntls_min_version = ; none\n", 2, "tls_min_version"},
        {"module empty", "[token]\nmodule =\n", 2, "module"},
        {"unknown trace key", "[trace]\npath = /tmp/x\n", 2, "path"},
        {"error code a word", "[service_errors]\nwrong = Check it.\n", 2, "wrong"},
        {"error code a fraction", "[service_errors]\n3.5 = Check it.\n", 2, "3.5"},
        {"error code beyond int", "[service_errors]\n4294967296 = Check it.\n", 2, "4294967296"},
        {"error code a sign alone", "[service_errors]\n- = Check it.\n", 2, "-"},
        {"error code two signs", "[service_errors]\n+-3 = Check it.\n", 2, "+-3"},
        {"error text empty", "[service]\nhost = h\n[service_errors]\n3 =\n", 4,
         "3 in [service_errors]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = write("bad.conf", c.content);
        lumora_settings s;
        s.service.host = "untouched";
        std::string error;
        EXPECT_EQ(-1, load_settings(path, s, error));
        EXPECT_NE(std::string::npos, error.find(path + ":" + std::to_string(c.line) + ": "))
            << error;
        EXPECT_NE(std::string::npos, error.find(c.names)) << error;
        EXPECT_EQ("untouched", s.service.host);
    }
}

// Without HOME, a "~/" trace path is an error at the line that set it, and the message names HOME.
// HOME is restored before the next load.
TEST_F(Settings, TraceFileUnderHomeNeedsHome)
{
    const char* saved = std::getenv("HOME");
    const std::string home = saved ? saved : "";
    unsetenv("HOME");
    const std::string path = write("t.conf", "[trace]\nfile = ~/trace.log\n");
    lumora_settings s;
    std::string error;
    EXPECT_EQ(-1, load_settings(path, s, error));
    EXPECT_NE(std::string::npos, error.find(path + ":2: ")) << error;
    EXPECT_NE(std::string::npos, error.find("HOME")) << error;
    if (saved)
        setenv("HOME", home.c_str(), 1);

    // Only a leading "~/" is expanded.
    ASSERT_EQ(0, load_settings(write("t2.conf", "[trace]\nfile = /var/~/t.log\n"), s, error));
    EXPECT_EQ("/var/~/t.log", s.trace_file);
}

// A missing path, a directory and a device are each refused with the path and the reason.
TEST_F(Settings, UnreadableFile)
{
    const struct
    {
        const char* what;
        std::string path;
        const char* says;
    } cases[] = {
        {"missing", (dir / "absent.conf").string(), "cannot read settings file"},
        {"a directory", dir.string(), "is not a regular file"},
        {"a device", "/dev/zero", "is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lumora_settings s;
        std::string error;
        EXPECT_EQ(-1, load_settings(c.path, s, error));
        EXPECT_NE(std::string::npos, error.find(c.path)) << error;
        EXPECT_NE(std::string::npos, error.find(c.says)) << error;
    }
    // A read that fails is an error that names where it stopped. This file is
    // regular, but reading at its start fails: nothing is mapped there.
    lumora_settings s;
    std::string error;
    EXPECT_EQ(-1, load_settings("/proc/self/mem", s, error));
    EXPECT_NE(std::string::npos, error.find("/proc/self/mem at line 1: ")) << error;
}

TEST_F(Settings, KeyNeverAppearsInMessages)
{
    // A key line that is itself malformed.
    const std::string path = write("k.conf", std::string("[service]\nkey ") + kKey + "\n");
    lumora_settings s;
    std::string error;
    EXPECT_EQ(-1, load_settings(path, s, error));
    // Only a prefix of the key is searched, so even a partial echo of the malformed line fails the
    // check.
    EXPECT_EQ(std::string::npos, error.find("0011223344")) << error;
}

// check_service_config needs a host and a key of exactly 32 hex digits in either case. The CA file
// is either empty, which means the system trust store, or a regular file holding a readable PEM
// certificate, with text before the PEM accepted. Failures name the setting and the settings file,
// and never repeat the key given.
TEST_F(Settings, CheckNamesWhatIsMissing)
{
    const std::string ca = write_ca_pem("ca.pem", "Some leading text\n");
    const std::string junk = write("junk.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n");
    const std::string empty = write("empty.pem", "");
    const struct
    {
        const char* what;
        std::string host;
        std::string key;
        std::string ca_file;
        const char* names; // empty: the check passes
    } cases[] = {
        {"all good", "h", kKey, ca, ""},
        {"lower-case key", "h", "00112233445566778899aabbccddeeff", "", ""},
        {"system trust store", "h", kKey, "", ""},
        {"no host", "", kKey, ca, "setting host in [service] of /etc/k.conf"},
        {"key too short", "h", "00112233445566778899AABBCCDDEE", ca, "setting key"},
        {"key too long", "h", std::string(kKey) + "0", ca, "setting key"},
        {"key not hex", "h", "00112233445566778899AABBCCDDEEFG", ca, "setting key"},
        {"key with blank", "h", "00112233445566778899AABBCCDDEEF ", ca, "setting key"},
        {"key empty", "h", "", ca, "setting key"},
        {"CA file missing", "h", kKey, (dir / "none.pem").string(), "setting ca_file"},
        {"CA file without certificate", "h", kKey, junk, "setting ca_file"},
        {"CA file empty", "h", kKey, empty, "setting ca_file"},
        {"CA file a directory", "h", kKey, dir.string(), "not a regular file"},
        {"CA file a device", "h", kKey, "/dev/null", "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service_config config;
        config.host = c.host;
        config.key = c.key;
        config.ca_file = c.ca_file;
        std::string error;
        const int result = check_service_config(config, "/etc/k.conf", error);
        // An empty names string marks a case that must pass.
        if (*c.names == '\0') {
            EXPECT_EQ(0, result) << error;
            continue;
        }
        EXPECT_EQ(-1, result);
        EXPECT_NE(std::string::npos, error.find(c.names)) << error;
        EXPECT_NE(std::string::npos, error.find("/etc/k.conf")) << error;
        if (!c.key.empty()) {
            EXPECT_EQ(std::string::npos, error.find(c.key)) << error;
        }
    }
}

// Each check reads the CA file again: a file that no longer holds a
// certificate fails even when rewritten in place at the same size, and passes
// again once restored.
TEST_F(Settings, CheckReadsTheCaFileEveryTime)
{
    const std::string ca = write_ca_pem("ca.pem");
    std::string good;
    {
        std::ifstream in(ca, std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::string broken = good;
    const std::size_t marker = broken.find("BEGIN CERTIFICATE");
    ASSERT_NE(std::string::npos, marker);
    // marker + 6 falls on the first letter after "BEGIN ", so the marker no longer matches while
    // the length stays the same.
    broken[marker + 6] = 'X';
    service_config config;
    config.host = "h";
    config.key = kKey;
    config.ca_file = ca;
    const struct
    {
        const std::string* text;
        int result;
    } rounds[] = {{&good, 0}, {&broken, -1}, {&good, 0}, {&good, 0}, {&broken, -1}};
    for (const auto& round : rounds) {
        {
            // Opening with in|out rewrites the file in place without truncating. Both texts have
            // the same length, so the file size never changes between rounds.
            std::fstream out(ca, std::ios::binary | std::ios::in | std::ios::out);
            out << *round.text;
        }
        std::string error;
        EXPECT_EQ(round.result, check_service_config(config, "/etc/k.conf", error)) << error;
    }
}

// A FIFO given as CA file must be refused as not a regular file, without waiting for a writer.
TEST_F(Settings, CheckDoesNotWaitOnAFifoAsCaFile)
{
    const std::string fifo = dir / "ca.fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    service_config config;
    config.host = "h";
    config.key = kKey;
    config.ca_file = fifo;
    const auto [result, error] = without_waiting_on(
        fifo, [&](std::string& e) { return check_service_config(config, "/etc/k.conf", e); });
    EXPECT_EQ(-1, result);
    EXPECT_NE(std::string::npos, error.find("setting ca_file in [service] of /etc/k.conf"))
        << error;
    EXPECT_NE(std::string::npos, error.find("not a regular file")) << error;
}

// The same holds for the settings file itself: the exact message is checked, and the settings stay
// untouched.
TEST_F(Settings, LoadDoesNotWaitOnAFifo)
{
    const std::string fifo = dir / "lumora.conf";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    lumora_settings s;
    s.service.host = "untouched";
    const auto [result, error] =
        without_waiting_on(fifo, [&](std::string& e) { return load_settings(fifo, s, e); });
    EXPECT_EQ(-1, result);
    EXPECT_EQ("settings file " + fifo + " is not a regular file", error);
    EXPECT_EQ("untouched", s.service.host);
}

TEST_F(Settings, LineLengthIsCapped)
{
    // 8192 bytes of line are read; one more is refused with the file and line,
    // and nothing of the file is taken.
    const std::string host(8192 - 7, 'h');
    lumora_settings s;
    std::string error;
    // "host = " adds 7 bytes to 8185 h's, making a line of exactly 8192 bytes without its newline,
    // which is still accepted.
    ASSERT_EQ(0, load_settings(write("fits.conf", "[service]\nhost = " + host + "\n"), s, error))
        << error;
    EXPECT_EQ(host, s.service.host);

    const struct
    {
        const char* what;
        std::string content;
    } cases[] = {
        {"setting", "[service]\nhost = " + host + "h\ntls_min_version = 1.3\n"},
        {"comment", "[service]\n; " + std::string(9000, 'c') + "\nhost = h\n"},
        {"last line", "[service]\nhost = " + std::string(100000, 'h')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = write("long.conf", c.content);
        lumora_settings untouched;
        untouched.service.host = "untouched";
        EXPECT_EQ(-1, load_settings(path, untouched, error));
        EXPECT_NE(std::string::npos, error.find(path + ":2: line longer than 8192 bytes"))
            << error.substr(0, 200);
        EXPECT_EQ("untouched", untouched.service.host);
    }
}

// The message has one form without a file and another that names it. A key that is not hex is
// refused without being quoted.
TEST_F(Settings, CheckMessagesWithoutAFile)
{
    service_config config;
    std::string error;
    EXPECT_EQ(-1, check_service_config(config, "", error));
    EXPECT_EQ("no service host set (setting host in [service])", error);
    EXPECT_EQ(-1, check_service_config(config, "/etc/k.conf", error));
    EXPECT_EQ("no service host set (setting host in [service] of /etc/k.conf)", error);
    config.host = "h";
    config.key = "secret-not-hex-0123456789abcdefg";
    EXPECT_EQ(-1, check_service_config(config, "", error));
    EXPECT_EQ(std::string::npos, error.find("secret")) << error;
}

} // namespace
