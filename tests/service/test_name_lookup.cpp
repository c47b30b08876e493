/*
 * Tests resolve_service_host, the name look-up made before a service connection: its result code,
 * what it prints, and the reason that last_wait_end reports. The silent-name-server case runs a
 * separate lookup_probe program, which needs root to set up private namespaces. run_probe starts
 * it through the shell and parses the single line it prints into a probe_report. The service_test
 * fixture supplies m_dir, configure and read_trace.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "service/exchange_control.h"
#include "service/exchanges.h"
#include "service/messages.h"
#include "support/tls_test_server.h"

namespace {

// Filled from the probe's output line. setup_step stays empty unless namespace setup failed, and
// in that case only setup_step and setup_errno are set.
struct probe_report
{
    std::string setup_step; // where the private namespaces could not be made
    int setup_errno = 0;
    int result = 0;
    int why = -1;
    int elapsed_ms = 0;
    int query_seen = 0;     // the silent name server got the question
    int only_resolving = 0; // every progress report named the look-up
    int last_seconds = -1;
};

// Runs the look-up probe and reads its one line.
bool run_probe(const std::string& dir, int timeout_seconds, int cancel_after_ms,
               probe_report& report)
{
    // The directory is single-quoted for the shell that popen runs.
    const std::string command = std::string(LUMORA_BINARY_DIR) + "/bin/lookup_probe '" + dir +
                                "' " + std::to_string(timeout_seconds) + " " +
                                std::to_string(cancel_after_ms);
    FILE* out = popen(command.c_str(), "r");
    if (!out)
        return false;
    // Only the first line is read; 256 bytes holds a result line of six numbers.
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, out) != nullptr;
    pclose(out);
    if (!got)
        return false;
    char step[64] = {};
    // %63s leaves room for the terminator in step[64]. A setup line still returns true, and the
    // caller judges setup_errno and setup_step.
    if (std::sscanf(line, "setup %63s %d", step, &report.setup_errno) == 2) {
        report.setup_step = step;
        return true;
    }
    // Anything short of all six fields counts as a failed run.
    return std::sscanf(line, "result %d why %d ms %d query %d resolving %d seconds %d",
                       &report.result, &report.why, &report.elapsed_ms, &report.query_seen,
                       &report.only_resolving, &report.last_seconds) == 6;
}

} // namespace

using NameLookup = service_test;

TEST_F(NameLookup, LookupTellsWhyItFailed)
{
    struct
    {
        const char* host;
        int result;
        wait_end why;
    } cases[] = {
        {"localhost", kResultOk, wait_end::none},
        {"127.0.0.1", kResultOk, wait_end::none},
        {"no-such-host.invalid", kResultHostNotFound, wait_end::name_not_found},
        {"", kResultFailed, wait_end::none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        testing::internal::CaptureStdout();
        EXPECT_EQ(resolve_service_host(c.host, 8090), c.result);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.result == kResultOk ? "input ip : 127.0.0.1\n" : "");
        EXPECT_EQ(last_wait_end(), c.why);
    }
}

// An answer that comes before the wait for it has begun must not be missed:
// the look-up would then wait out the whole time limit. Many look-ups in a
// row meet that order by chance.
TEST_F(NameLookup, QuickAnswersAreNeverMissed)
{
    configure(0x0303, 2);
    // 3000 rounds of two hosts make 6000 look-ups. ASSERT stops at the first failure and reports
    // the host and the round.
    for (int i = 0; i < 3000; ++i) {
        for (const char* host : {"localhost", "127.0.0.1"}) {
            testing::internal::CaptureStdout();
            const int result = resolve_service_host(host, 8090);
            testing::internal::GetCapturedStdout();
            ASSERT_EQ(result, kResultOk) << host << ", look-up " << i;
        }
    }
}

TEST_F(NameLookup, SilentNameServerIsBoundedBySettingAndCancellable)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "private mount and network namespaces need root";
    std::ofstream(m_dir / "resolv.conf") << "nameserver 127.0.0.1\n";
    std::ofstream(m_dir / "nsswitch.conf") << "hosts: files dns\n";
    struct
    {
        const char* name;
        const char* trace;
        int timeout_seconds;
        int cancel_after_ms;
        wait_end why;
        int min_ms;
        int max_ms;
    } cases[] = {
        // The system's resolver alone would wait ten seconds.
        {"time limit", "time limit reached during the name look-up", 2, 0, wait_end::time_limit,
         1900, 3500},
        {"cancelled", "wait cancelled during the name look-up", 30, 300, wait_end::cancelled, 250,
         900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the trace file first lets read_trace show only this run's lines.
        std::filesystem::remove(m_dir / "trace.log");
        probe_report report;
        ASSERT_TRUE(run_probe(m_dir.string(), c.timeout_seconds, c.cancel_after_ms, report));
        // Lacking the right to create namespaces skips the test instead of failing it. Any other
        // setup error fails and reports its errno text.
        if (report.setup_errno == EPERM || report.setup_errno == EACCES)
            GTEST_SKIP() << "no right to make private namespaces (" << report.setup_step << ")";
        ASSERT_EQ(report.setup_step, "") << std::strerror(report.setup_errno);

        EXPECT_EQ(report.result, kResultHostNotFound);
        EXPECT_EQ(report.why, static_cast<int>(c.why));
        // The windows allow for timer slack: a 2 s limit must take 1900 to 3500 ms, and a cancel
        // at 300 ms must land between 250 and 900 ms.
        EXPECT_GE(report.elapsed_ms, c.min_ms);
        EXPECT_LE(report.elapsed_ms, c.max_ms);
        EXPECT_EQ(report.query_seen, 1);
        EXPECT_EQ(report.only_resolving, 1);
        if (c.why == wait_end::time_limit) {
            EXPECT_GE(report.last_seconds, 1);
        }
        const std::string trace = read_trace();
        // The trace's last line must end with the reason text, right after the closing bracket of
        // its prefix.
        EXPECT_TRUE(trace.ends_with(std::string("] ") + c.trace + "\n")) << trace;
    }
}
