/*
 * Tests how an exchange ends its waits. Each scenario aims report_unlock_status at one of four
 * targets: no endpoint, a closed port, a listener that accepts but never serves, or a scripted TLS
 * server. It then checks the result code, last_wait_end(), the elapsed time and the trace lines
 * about time limits or cancellation. Cancellation comes from another thread or from a signal
 * handler through service_cancel, and it holds until service_cancel_reset. The progress tests
 * install a callback that records each stage and second count under a mutex. TearDown clears both
 * the callback and the cancel flag so no test leaves them set for the next.
 */
#include "service/exchange_control.h"

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/channel.h"
#include "service/exchanges.h"
#include "service/messages.h"
#include "support/tls_test_server.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Serial number passed as the first argument of every exchange in this file.
const char kSn[] = "KRV7350000000042";
// A whole reply with error code "0", ended by a newline; the exchanges here return kResultOk for
// it.
const std::string kStatusAnswer = R"({"errorcode":"0","recode":"5"})"
                                  "\n";

// A port where the system accepts connections that nobody ever serves, as
// with a service that is frozen.
class frozen_listener
{
public:
    // Binds to loopback with port 0 so the system picks a free port, listens with a backlog of 4,
    // then reads the chosen port back. Nothing ever calls accept, so connections complete in the
    // kernel but no byte is read or written, and a TLS handshake stalls. If any step fails, m_port
    // stays 0, which callers check before use.
    frozen_listener()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            listen(m_fd, 4) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            m_port = ntohs(addr.sin_port);
    }
    ~frozen_listener() { stop(); }
    // As when the frozen service is killed: the waiting connections are reset.
    void stop()
    {
        // The guard and the reset to -1 let stop run twice, as when a test stops the listener and
        // the destructor calls stop again.
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }
    frozen_listener(const frozen_listener&) = delete;
    frozen_listener& operator=(const frozen_listener&) = delete;
    // Zero means the socket could not be set up.
    uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// Where a row's exchange goes: nowhere, a closed port, a frozen listener or a
// scripted server.
enum class peer { none, closed, frozen, server };

// One call made to the progress callback: the stage reported and the whole seconds passed in it.
struct progress_call
{
    exchange_stage stage;
    int seconds;
};

class ExchangeControl : public service_test
{
protected:
    // A cancel set in a test holds until reset, and a callback would keep capturing this fixture,
    // so both are cleared before the base teardown runs.
    void TearDown() override
    {
        set_exchange_progress({});
        service_cancel_reset();
        service_test::TearDown();
    }

    // Points the exchanges at `where`; a scripted server lives in `server`.
    void aim(peer where, tls_test_server& server, const frozen_listener& frozen,
             const test_server_options& options = {})
    {
        // Clearing first means peer::none leaves no endpoint behind from an earlier row.
        clear_service_endpoint();
        if (where == peer::closed)
            set_service_endpoint("127.0.0.1", closed_port());
        else if (where == peer::frozen)
            set_service_endpoint("127.0.0.1", frozen.port());
        else if (where == peer::server) {
            // A server that fails to start ends aim with a fatal failure before any endpoint is
            // set.
            ASSERT_TRUE(server.start(options));
            set_service_endpoint("127.0.0.1", server.port());
        }
    }

    void record_progress()
    {
        // The callback appends under m_mutex, and calls() copies under the same lock, so a reader
        // always gets a consistent snapshot.
        set_exchange_progress([this](exchange_stage stage, int seconds) {
            std::lock_guard lock(m_mutex);
            m_calls.push_back({stage, seconds});
        });
    }
    std::vector<progress_call> calls()
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

    // The messages of the trace lines that name a time limit or a cancellation.
    std::vector<std::string> wait_trace_lines() const
    {
        // Keeps the text after the first "] " of each trace line, so "[x] time limit reached
        // during the handshake" yields "time limit reached during the handshake". Lines without
        // that marker are skipped. The trace grows across calls, so callers compare counts taken
        // before and after.
        std::vector<std::string> lines;
        std::istringstream in(read_trace());
        for (std::string line; std::getline(in, line);) {
            auto at = line.find("] ");
            if (at == std::string::npos)
                continue;
            std::string message = line.substr(at + 2);
            if (message.find("time limit") != std::string::npos ||
                message.find("cancelled") != std::string::npos)
                lines.push_back(message);
        }
        return lines;
    }

    std::mutex m_mutex;
    std::vector<progress_call> m_calls;
};

double seconds_since(steady::time_point start)
{
    return std::chrono::duration<double>(steady::now() - start).count();
}

} // namespace

TEST_F(ExchangeControl, WaitEndsAreNamedAndResultsUnchanged)
{
    // A short limit keeps the frozen and silent rows quick, so each row finishes within the 2.5 s
    // bound checked below.
    configure(0x0303, 1);
    const std::string garbage = "<html>busy</html>\n";
    struct
    {
        const char* name;
        peer where;
        test_server_options server;
        int result;
        wait_end why;
        const char* trace; // the one trace line about the wait, if any
    } cases[] = {
        {"no endpoint kept", peer::none, {}, kResultConnect, wait_end::no_endpoint, nullptr},
        {"nothing listening", peer::closed, {}, kResultConnect, wait_end::refused, nullptr},
        {"frozen service",
         peer::frozen,
         {},
         kResultHandshake,
         wait_end::time_limit,
         "time limit reached during the handshake"},
        {"untrusted server",
         peer::server,
         {reply_mode::reply, kStatusAnswer, server_cert::untrusted_ca},
         kResultHandshake,
         wait_end::tls_failed,
         nullptr},
        {"no common protocol",
         peer::server,
         {reply_mode::reply, kStatusAnswer, server_cert::trusted, true},
         kResultHandshake,
         wait_end::tls_failed,
         nullptr},
        {"success after failures",
         peer::server,
         {reply_mode::reply, kStatusAnswer},
         kResultOk,
         wait_end::none,
         nullptr},
        {"silent after the request",
         peer::server,
         {reply_mode::never_reply},
         kResultFailed,
         wait_end::time_limit,
         "time limit reached while waiting for the reply"},
        {"closed after the request",
         peer::server,
         {reply_mode::close_after_request},
         kResultFailed,
         wait_end::peer_closed,
         nullptr},
        {"dropped after the request",
         peer::server,
         {reply_mode::drop_after_request},
         kResultFailed,
         wait_end::peer_closed,
         nullptr},
        {"reply cut short by the time limit",
         peer::server,
         {reply_mode::trickle, kStatusAnswer},
         kResultUnreadableReply,
         wait_end::time_limit,
         "time limit reached while waiting for the reply"},
        // The close ends a reply that came whole; only its text is wrong.
        {"garbage, then a close",
         peer::server,
         {reply_mode::reply, garbage},
         kResultUnreadableReply,
         wait_end::none,
         nullptr},
    };
    // One frozen listener serves every row; a zero port would mean the frozen rows aim at nothing.
    frozen_listener frozen;
    ASSERT_NE(frozen.port(), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The trace keeps earlier rows' lines, so the count is taken now and only later lines are
        // compared.
        const size_t traced_before = wait_trace_lines().size();
        // A fresh server each row; it is destroyed at the end of the iteration, so rows share no
        // connection state.
        tls_test_server server;
        aim(c.where, server, frozen, c.server);
        const auto start = steady::now();
        // Output of the exchange is captured and thrown away to keep the test log quiet.
        testing::internal::CaptureStdout();
        EXPECT_EQ(report_unlock_status(kSn, 0, 0), c.result);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(last_wait_end(), c.why);
        // A one-second limit per step; nothing waits for more than two of them.
        EXPECT_LT(seconds_since(start), 2.5);
        std::vector<std::string> traced = wait_trace_lines();
        // Drops the lines from earlier rows; with 2 lines before and 3 now, only the third
        // remains.
        traced.erase(traced.begin(), traced.begin() + static_cast<long>(traced_before));
        // Rows without a trace text, such as refused, tls_failed and peer_closed ends, must add no
        // time-limit or cancel line at all.
        if (c.trace)
            EXPECT_EQ(traced, std::vector<std::string>{c.trace});
        else
            EXPECT_TRUE(traced.empty());
    }
}

TEST_F(ExchangeControl, ServiceKilledInHandshakeIsPeerClosed)
{
    // A 30-second limit means only the kill can end the handshake within the 1.5 s bound.
    configure(0x0303, 30);
    frozen_listener frozen;
    set_service_endpoint("127.0.0.1", frozen.port());
    // Closing the listening socket after 300 ms resets the waiting connection. frozen is declared
    // before killer, so the jthread joins before the listener it uses is destroyed.
    std::jthread killer([&frozen] {
        std::this_thread::sleep_for(300ms);
        frozen.stop();
    });
    const auto start = steady::now();
    testing::internal::CaptureStdout();
    EXPECT_EQ(report_unlock_status(kSn, 0, 0), kResultHandshake);
    testing::internal::GetCapturedStdout();
    EXPECT_LT(seconds_since(start), 1.5);
    EXPECT_EQ(last_wait_end(), wait_end::peer_closed);
}

TEST_F(ExchangeControl, CancelEndsFrozenWaitAtOnce)
{
    // With a 30-second limit, only the cancel can end a wait inside the 0.9 s bound.
    configure(0x0303, 30);
    struct
    {
        const char* name;
        peer where;
        reply_mode mode;
        int result;
        const char* trace;
    } cases[] = {
        {"in the handshake", peer::frozen, reply_mode::reply, kResultHandshake,
         "wait cancelled during the handshake"},
        {"waiting for the reply", peer::server, reply_mode::never_reply, kResultFailed,
         "wait cancelled while waiting for the reply"},
    };
    frozen_listener frozen;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cancel flag holds until reset, so each row clears the one set by the previous row.
        service_cancel_reset();
        tls_test_server server;
        // For the frozen row the mode is unused, because aim starts the server only for
        // peer::server.
        aim(c.where, server, frozen, {c.mode, kStatusAnswer});
        // The canceller fires at 300 ms and is joined at the end of the iteration.
        std::jthread canceller([] {
            std::this_thread::sleep_for(300ms);
            service_cancel();
        });
        const auto start = steady::now();
        testing::internal::CaptureStdout();
        EXPECT_EQ(report_unlock_status(kSn, 0, 0), c.result);
        testing::internal::GetCapturedStdout();
        const double took = seconds_since(start);
        // The lower bound shows the wait lasted until the cancel, with some timer slack; the upper
        // bound shows it ended soon after, far below the limit.
        EXPECT_GE(took, 0.25);
        EXPECT_LT(took, 0.9);
        EXPECT_EQ(last_wait_end(), wait_end::cancelled);
        EXPECT_TRUE(service_cancelled());
        // The trace holds every row's lines, so only the newest one is compared.
        const auto traced = wait_trace_lines();
        ASSERT_FALSE(traced.empty());
        EXPECT_EQ(traced.back(), c.trace);
    }
}

// The cancel is set before the exchange starts, so the exchange must stop before any request
// reaches the server.
TEST_F(ExchangeControl, CancelHoldsUntilReset)
{
    configure(0x0303, 30);
    ASSERT_TRUE(start_server({reply_mode::reply, kStatusAnswer}));
    service_cancel();
    const auto start = steady::now();
    testing::internal::CaptureStdout();
    const int result = report_unlock_status(kSn, 0, 0);
    testing::internal::GetCapturedStdout();
    // Either result is accepted, since the cancel may be seen while connecting or during the
    // handshake.
    EXPECT_TRUE(result == kResultConnect || result == kResultHandshake) << result;
    EXPECT_EQ(last_wait_end(), wait_end::cancelled);
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_TRUE(m_server.requests().empty());

    // After the reset, the same server answers one full exchange, showing that only the flag
    // blocked the first call.
    service_cancel_reset();
    EXPECT_FALSE(service_cancelled());
    EXPECT_EQ(report_unlock_status(kSn, 0, 0), kResultOk);
    EXPECT_EQ(last_wait_end(), wait_end::none);
    EXPECT_EQ(m_server.requests().size(), 1u);
}

namespace {
// The handler only calls service_cancel; the test expects this alone to end a wait in progress.
void cancel_on_signal(int)
{
    service_cancel();
}
} // namespace

TEST_F(ExchangeControl, CancelFromSignalHandlerEndsWait)
{
    configure(0x0303, 30);
    ASSERT_TRUE(start_server({reply_mode::never_reply}));
    // sa_flags stays zero, so SA_RESTART is not set and a blocking call interrupted by the signal
    // returns EINTR rather than resuming.
    struct sigaction action
    {
    };
    action.sa_handler = cancel_on_signal;
    struct sigaction before
    {
    };
    // The previous disposition is kept so that it can be restored at the end.
    ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);
    // The signal is aimed at this thread, which runs the exchange, so the handler interrupts the
    // very wait under test.
    const pthread_t waiter = pthread_self();
    std::jthread signaller([waiter] {
        std::this_thread::sleep_for(300ms);
        pthread_kill(waiter, SIGUSR1);
    });
    const auto start = steady::now();
    EXPECT_EQ(report_unlock_status(kSn, 0, 0), kResultFailed);
    EXPECT_LT(seconds_since(start), 1.5);
    EXPECT_EQ(last_wait_end(), wait_end::cancelled);
    // Joining before restoring ensures the signal was delivered while the handler was still
    // installed; the default action for SIGUSR1 ends the process.
    signaller.join();
    sigaction(SIGUSR1, &before, nullptr);
}

TEST_F(ExchangeControl, ProgressFollowsStagesInOrder)
{
    // No configure call here, so the fixture's own limits apply; the reply comes at once.
    ASSERT_TRUE(start_server({reply_mode::reply, kStatusAnswer}));
    record_progress();
    ASSERT_EQ(report_unlock_status(kSn, 0, 0), kResultOk);
    std::vector<exchange_stage> stages;
    // Repeated reports of one stage collapse into one entry, so connecting, connecting, handshake
    // becomes connecting, handshake. Every report must carry 0 seconds, since no stage lasts a
    // full second.
    for (const auto& call : calls()) {
        EXPECT_EQ(call.seconds, 0);
        if (stages.empty() || stages.back() != call.stage)
            stages.push_back(call.stage);
    }
    EXPECT_EQ(stages, (std::vector<exchange_stage>{
                          exchange_stage::connecting, exchange_stage::handshake,
                          exchange_stage::sending, exchange_stage::waiting_reply}));

    // An empty callback stops the reports.
    set_exchange_progress({});
    // Counted after the callback is cleared, so any later report would raise the size.
    const size_t before = calls().size();
    ASSERT_EQ(report_unlock_status(kSn, 0, 0), kResultOk);
    EXPECT_EQ(calls().size(), before);
}

TEST_F(ExchangeControl, ProgressCountsSecondsOfFrozenWait)
{
    // A three-second limit on a server that never replies, so the waiting stage reports several
    // whole seconds.
    configure(0x0303, 3);
    ASSERT_TRUE(start_server({reply_mode::never_reply}));
    record_progress();
    EXPECT_EQ(report_unlock_status(kSn, 0, 0), kResultFailed);
    std::vector<int> waiting;
    for (const auto& call : calls()) {
        if (call.stage == exchange_stage::waiting_reply)
            waiting.push_back(call.seconds);
    }
    // The stage's start, then one report per whole second until the limit.
    ASSERT_GE(waiting.size(), 3u);
    EXPECT_EQ(waiting[0], 0);
    // The i-th report carries i seconds; with a 3-second limit that gives 0, 1, 2 and possibly 3.
    for (size_t i = 1; i < waiting.size(); ++i)
        EXPECT_EQ(waiting[i], static_cast<int>(i));
    EXPECT_LE(waiting.back(), 3);
}
