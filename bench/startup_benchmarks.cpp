// Start-up of korvan-lumora with the demo settings until its main window is
// shown, against a minimal Qt Widgets program that shows one dialog. A probe
// preloaded into both reports the first window shown and ends the process.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench_support.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr int kShowTimeoutMs = 30000;
constexpr int kExitTimeoutMs = 30000;
// A line counts only if it starts with this prefix; the rest of it is the class name of the window
// that was shown.
constexpr char kShownPrefix[] = "shown ";

struct launch_result
{
    double seconds = 0;    // from start to the first window shown
    long peak_rss_kib = 0; // the process's peak resident set
    std::string error;
};

// Reads the probe's line from `fd` until its line feed, its end or `deadline`.
std::string read_probe_line(int fd, steady::time_point deadline)
{
    std::string line;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
        // When the deadline has passed, whatever partial text was read is returned, and the prefix
        // check in launch then fails.
        if (left.count() <= 0)
            return line;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left.count()));
        // EINTR is retried; any other poll error ends the read.
        if (ready < 0 && errno != EINTR)
            return line;
        // A poll that times out loops back, and the deadline check above then ends the read.
        if (ready <= 0)
            continue;
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file means every write end is closed, as when the child exits without a line.
        if (n <= 0)
            return line;
        line.append(buf, static_cast<std::size_t>(n));
        // Only the text before the first line feed is returned.
        if (line.find('\n') != std::string::npos)
            return line.substr(0, line.find('\n'));
    }
}

launch_result launch(const std::string& program, const std::vector<std::string>& args,
                     std::vector<std::string> env)
{
    launch_result result;
    // Its own runtime folder, so the single-instance guard of one run never
    // meets another's.
    const std::string folder = bench::fresh_folder("launch");
    if (folder.empty()) {
        result.error = "cannot make a folder for the run";
        return result;
    }
    // The probe writes to the descriptor number given in LUMORA_BENCH_PROBE_FD (here 3), and
    // options.probe_fd hands the pipe's write end to spawn.
    int probe[2];
    if (pipe2(probe, O_CLOEXEC) != 0) {
        result.error = "pipe failed";
        return result;
    }
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("XDG_RUNTIME_DIR=" + folder);
    env.push_back("LD_PRELOAD=" LUMORA_BENCH_SHOW_PROBE);
    env.push_back("LUMORA_BENCH_PROBE_FD=3");

    bench::spawn_options options;
    options.env = std::move(env);
    options.output_file = folder + "/output.log";
    options.probe_fd = probe[1];

    const auto start = steady::now();
    const pid_t pid = bench::spawn(program, args, options);
    // The parent closes its own write end right away, otherwise read would never see end of file
    // and an early exit would wait out the full 30 s.
    close(probe[1]);
    if (pid < 0) {
        close(probe[0]);
        result.error = "cannot start " + program;
        return result;
    }
    const std::string line =
        read_probe_line(probe[0], start + std::chrono::milliseconds(kShowTimeoutMs));
    // Taken when the line arrives, or when the read gives up.
    const auto shown = steady::now();
    close(probe[0]);

    rusage usage{};
    // The child is reaped even when the line is bad, and its resource usage is collected.
    const int exit_code = bench::wait_child(pid, kExitTimeoutMs, &usage);
    // rfind from position 0 tests whether the line starts with "shown ".
    if (line.rfind(kShownPrefix, 0) != 0) {
        result.error =
            program + " showed no window; its output:\n" + bench::file_tail(options.output_file);
        return result;
    }
    // A message box as the first window means the program reported something before its main
    // window came up.
    if (line.find("QMessageBox") != std::string::npos) {
        result.error = program + " showed a message box first; its output:\n" +
                       bench::file_tail(options.output_file);
        return result;
    }
    // The probe ends the process with 0 after a successful write, and with 3 when the write fails,
    // which lands here.
    if (exit_code != 0) {
        result.error =
            program + " did not end cleanly; its output:\n" + bench::file_tail(options.output_file);
        return result;
    }
    result.seconds = std::chrono::duration<double>(shown - start).count();
    // ru_maxrss is reported in kilobytes on Linux.
    result.peak_rss_kib = usage.ru_maxrss;
    return result;
}

void run_launches(benchmark::State& state, const std::string& program,
                  const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    long peak = 0;
    for (auto _ : state) {
        const launch_result r = launch(program, args, env);
        if (!r.error.empty()) {
            state.SkipWithError(r.error.c_str());
            return;
        }
        // Manual time, so each iteration counts only start-to-shown, not the wait for the exit or
        // the setup.
        state.SetIterationTime(r.seconds);
        // Keeps the largest peak over all iterations for the counter.
        peak = std::max(peak, r.peak_rss_kib);
    }
    state.counters["peak_rss_kib"] = static_cast<double>(peak);
}

void startup_ours(benchmark::State& state)
{
    std::string error;
    const bench::demo_setup* demo = bench::demo(error);
    if (!demo) {
        state.SkipWithError(error.c_str());
        return;
    }
    run_launches(state, LUMORA_BENCH_APP_PROGRAM, {"--config", demo->client_conf},
                 {"LUMORA_EMULATOR_STATE=" + demo->token_state});
}

void startup_reference(benchmark::State& state)
{
    run_launches(state, LUMORA_BENCH_DIALOG_PROGRAM, {}, {});
}

// One iteration per run, since each iteration starts a whole process.
BENCHMARK(startup_ours)->Name("startup/ours")->Iterations(1)->UseManualTime();
BENCHMARK(startup_reference)->Name("startup/reference")->Iterations(1)->UseManualTime();

} // namespace
