#include "service/exchange_control.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "service/settings.h"
#include "service/waits.h"
#include "trace/trace.h"

namespace {

// service_cancel() runs in signal handlers: everything it touches must be lock-free.
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

std::atomic<bool> g_cancelled{false};
// The wake-up every wait polls besides its own descriptor; made once, kept
// for the life of the process.
std::atomic<int> g_wake_fd{-1};
std::atomic<wait_end> g_wait_end{wait_end::none};

std::mutex g_progress_mutex;
exchange_progress g_progress;

// Exchanges run one at a time on the thread that calls them.
struct exchange_state
{
    wait_clock::time_point start = wait_clock::now();
    exchange_stage stage = exchange_stage::connecting;
    exchange_progress progress;
};
thread_local exchange_state t_exchange;

int wake_fd()
{
    int fd = g_wake_fd.load();
    if (fd >= 0)
        return fd;
    int made = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (made < 0)
        return -1;
    int expected = -1;
    if (!g_wake_fd.compare_exchange_strong(expected, made)) {
        close(made);
        return expected;
    }
    return made;
}

void drain_wake_fd()
{
    int fd = g_wake_fd.load();
    if (fd < 0)
        return;
    uint64_t count = 0;
    while (read(fd, &count, sizeof count) > 0) {
    }
}

int seconds_since_start(wait_clock::time_point now)
{
    return static_cast<int>(
        std::chrono::floor<std::chrono::seconds>(now - t_exchange.start).count());
}

void report(exchange_stage stage, int seconds)
{
    if (t_exchange.progress)
        t_exchange.progress(stage, seconds);
}

const char* stage_place(exchange_stage stage)
{
    switch (stage) {
    case exchange_stage::resolving:
        return "during the name look-up";
    case exchange_stage::connecting:
        return "while connecting";
    case exchange_stage::handshake:
        return "during the handshake";
    case exchange_stage::sending:
        return "while sending the request";
    case exchange_stage::waiting_reply:
        return "while waiting for the reply";
    }
    return "";
}

wait_outcome wait_ended(wait_outcome outcome)
{
    if (outcome == wait_outcome::time_limit) {
        set_wait_end(wait_end::time_limit);
        debug_trace("time limit reached %s", stage_place(t_exchange.stage));
    } else if (outcome == wait_outcome::cancelled) {
        set_wait_end(wait_end::cancelled);
        debug_trace("wait cancelled %s", stage_place(t_exchange.stage));
    }
    return outcome;
}

// The loop of every wait: the cancel and the time limit looked at before each
// slice, slices of at most `longest` ending on whole seconds since the start so
// progress can count them. `wait_slice` waits up to the time it is given and
// returns how the wait ends, or nothing to go on.
template <typename WaitSlice>
wait_outcome wait_in_slices(wait_clock::time_point deadline, std::chrono::milliseconds longest,
                            WaitSlice wait_slice)
{
    using namespace std::chrono;
    for (;;) {
        if (g_cancelled.load())
            return wait_ended(wait_outcome::cancelled);
        const auto now = wait_clock::now();
        if (now >= deadline)
            return wait_ended(wait_outcome::time_limit);
        const auto next_tick = t_exchange.start + floor<seconds>(now - t_exchange.start) + 1s;
        const auto slice =
            std::min(ceil<milliseconds>(std::min(deadline, next_tick) - now), longest);
        if (const std::optional<wait_outcome> ended = wait_slice(slice))
            return *ended;
        const auto after = wait_clock::now();
        if (after >= next_tick && after < deadline)
            report(t_exchange.stage, seconds_since_start(after));
    }
}

} // namespace

void set_exchange_progress(exchange_progress callback)
{
    std::lock_guard lock(g_progress_mutex);
    g_progress = std::move(callback);
}

void service_cancel()
{
    // A signal handler's caller may be looking at errno.
    const int saved = errno;
    // The flag comes first: a wait that makes the wake-up after this load
    // still sees the flag before it polls.
    g_cancelled.store(true);
    const int fd = g_wake_fd.load();
    if (fd >= 0) {
        const uint64_t one = 1;
        // Nothing to do if it fails: the flag alone still ends the next slice.
        ssize_t ignored = write(fd, &one, sizeof one);
        static_cast<void>(ignored);
    }
    errno = saved;
}

void service_cancel_reset()
{
    g_cancelled.store(false);
    drain_wake_fd();
}

bool service_cancelled()
{
    return g_cancelled.load();
}

wait_end last_wait_end()
{
    return g_wait_end.load();
}

void begin_exchange()
{
    g_wait_end.store(wait_end::none);
    t_exchange.start = wait_clock::now();
    std::lock_guard lock(g_progress_mutex);
    t_exchange.progress = g_progress;
}

void enter_stage(exchange_stage stage)
{
    t_exchange.stage = stage;
    report(stage, seconds_since_start(wait_clock::now()));
}

void set_wait_end(wait_end why)
{
    g_wait_end.store(why);
}

wait_clock::time_point wait_deadline()
{
    return wait_clock::now() + std::chrono::seconds(current_service_config().timeout_seconds);
}

wait_outcome wait_ready(int fd, short events, wait_clock::time_point deadline)
{
    const int wake = wake_fd();
    return wait_in_slices(
        deadline, std::chrono::milliseconds::max(),
        [fd, events, wake](std::chrono::milliseconds slice) -> std::optional<wait_outcome> {
            pollfd waits[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
            const int n = poll(waits, wake >= 0 ? 2 : 1, static_cast<int>(slice.count()));
            if (n < 0)
                return errno == EINTR ? std::nullopt : std::optional(wait_outcome::failed);
            if (n > 0 && waits[0].revents)
                return wait_outcome::ready;
            // A wake-up left over from a cancel that a reset has since allowed again.
            if (n > 0 && !g_cancelled.load())
                drain_wake_fd();
            return std::nullopt;
        });
}

wait_outcome wait_done(const std::function<bool(std::chrono::milliseconds)>& wait_for,
                       wait_clock::time_point deadline)
{
    return wait_in_slices(
        deadline, kCancelCheck,
        [&wait_for](std::chrono::milliseconds slice) -> std::optional<wait_outcome> {
            if (wait_for(slice))
                return wait_outcome::ready;
            return std::nullopt;
        });
}
