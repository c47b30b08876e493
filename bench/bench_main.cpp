// Runs each comparison as pairs, ours and the reference one after the other,
// and prints one line per comparison: the medians of both and of the per-pair
// ratios. Load figures (service_load) are printed as they are.
//
//   lumora-bench [--pairs N] [--only NAME[,NAME...]]
//   lumora-bench --gbench [Google Benchmark flags]   (every benchmark, its own output)
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "service_load.h"

namespace {

// The default is odd, so the median is one real middle sample rather than the mean of two.
constexpr int kDefaultPairs = 21;

struct family
{
    const char* name;
    const char* check;       // a benchmark that must pass first, or nullptr
    const char* memory_line; // also compare peak memory under this name, or nullptr
};

// Comparisons run and print in this order. Each name N runs the benchmarks N/ours and N/reference.
const family kFamilies[] = {
    {"envelope", "codec_check", nullptr}, {"base64_decode", "codec_check", nullptr},
    {"exchange", nullptr, nullptr},       {"startup", nullptr, "startup_rss"},
    {"register_click", nullptr, nullptr}, {"ui_stall", nullptr, nullptr},
};

// Figures printed as they are, not compared with a reference.
struct load_run
{
    const char* name;
    bool (*run)(FILE* out);
};

const load_run kLoadRuns[] = {
    {"service_load", run_service_load},
};

class collecting_reporter : public benchmark::BenchmarkReporter
{
public:
    bool ReportContext(const Context&) override { return true; }
    // Only per-iteration runs are kept. Aggregate rows such as means or medians are dropped.
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration)
                m_runs.push_back(run);
    }
    std::vector<Run> m_runs;
};

struct sample
{
    bool ran = false;
    std::string error;
    double seconds = 0; // per iteration
    double peak_rss_kib = 0;
};

// Runs the benchmarks whose name is exactly `name` or starts with `name/`. For example,
// "^envelope/ours(/|$)" does not match "envelope/ours_x". The last recorded run is used. `ran`
// stays false when nothing matched, and compare reads that as not built.
sample run_benchmark(const std::string& name)
{
    collecting_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter, "^" + name + "(/|$)");
    sample s;
    if (reporter.m_runs.empty())
        return s;
    const auto& run = reporter.m_runs.back();
    s.ran = true;
    if (run.error_occurred) {
        s.error = run.error_message.empty() ? "failed" : run.error_message;
        return s;
    }
    if (run.iterations <= 0) {
        s.error = "no iteration ran";
        return s;
    }
    // This uses real time, not CPU time, averaged over the iterations: 0.5 s over 1000 iterations
    // gives 0.0005 s.
    s.seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
    if (auto it = run.counters.find("peak_rss_kib"); it != run.counters.end())
        s.peak_rss_kib = it->second.value;
    return s;
}

// Sorts a copy of the values. For {1,2,3,9} the result is (2+3)/2 = 2.5; with an odd count it is
// the middle value. Callers never pass an empty vector, because pairs is at least 1.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Picks the largest unit the value reaches, and nanoseconds catch anything smaller, zero included.
// For example, 0.00042 s is below 1 and below 1e-3 but reaches 1e-6, so it prints "420 us".
std::string format_time(double seconds)
{
    static const struct
    {
        double scale;
        const char* unit;
    } units[] = {{1, "s"}, {1e-3, "ms"}, {1e-6, "us"}, {1e-9, "ns"}};
    for (const auto& u : units) {
        if (seconds >= u.scale || u.scale == 1e-9) {
            char text[64];
            std::snprintf(text, sizeof text, "%.3g %s", seconds / u.scale, u.unit);
            return text;
        }
    }
    return {};
}

// For example, 1536 KiB prints as "1.5 MiB".
std::string format_memory(double kib)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.1f MiB", kib / 1024);
    return text;
}

struct measured
{
    std::vector<double> ours, reference, ratios;
};

// The printed ratio is the median of the per-pair ratios, not ours' median divided by the
// reference's, so each pair is judged under the same load. The output is flushed so each line
// appears as soon as it is done.
void print_line(FILE* out, const char* name, const measured& m, std::string (*format)(double))
{
    std::fprintf(out, "%s: ours %s, reference %s, ratio %.2f\n", name,
                 format(median(m.ours)).c_str(), format(median(m.reference)).c_str(),
                 median(m.ratios));
    std::fflush(out);
}

// Keeps one line per name: a family with a memory line reports the same reason under both names.
void print_not_measured(FILE* out, const family& f, const std::string& why)
{
    std::fprintf(out, "%s: %s\n", f.name, why.c_str());
    if (f.memory_line)
        std::fprintf(out, "%s: %s\n", f.memory_line, why.c_str());
    std::fflush(out);
}

std::string first_line(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

// Measures one family; false when it failed.
bool compare(FILE* out, const family& f, int pairs)
{
    const std::string ours = std::string(f.name) + "/ours";
    const std::string reference = std::string(f.name) + "/reference";
    std::fprintf(stderr, "bench: %s, %d pairs\n", f.name, pairs);

    // A failing check means the two sides do not do the same work, so nothing is timed.
    if (f.check) {
        const sample s = run_benchmark(f.check);
        if (!s.error.empty()) {
            std::fprintf(stderr, "bench: %s: %s\n", f.check, s.error.c_str());
            print_not_measured(out, f, "failed (" + first_line(s.error) + ")");
            return false;
        }
    }
    // One pair unrecorded first: it starts what is shared and warms the caches.
    for (const std::string& name : {ours, reference}) {
        const sample s = run_benchmark(name);
        // Nothing matched the name, so the family is reported as skipped and counts as passed. An
        // error, by contrast, counts as a failure.
        if (!s.ran) {
            print_not_measured(out, f, "skipped (not built)");
            return true;
        }
        if (!s.error.empty()) {
            std::fprintf(stderr, "bench: %s: %s\n", name.c_str(), s.error.c_str());
            print_not_measured(out, f, "failed (" + first_line(s.error) + ")");
            return false;
        }
    }

    measured time, memory;
    for (int i = 0; i < pairs; ++i) {
        // Which side goes first changes every pair, so a drift in the
        // machine's load favours neither.
        const bool ours_first = i % 2 == 0;
        // With 21 pairs, ours goes first in 11 of them and the reference in 10.
        sample a = run_benchmark(ours_first ? ours : reference);
        sample b = run_benchmark(ours_first ? reference : ours);
        const sample& o = ours_first ? a : b;
        const sample& r = ours_first ? b : a;
        for (const sample* s : {&o, &r}) {
            if (!s->error.empty()) {
                std::fprintf(stderr, "bench: %s: %s\n", f.name, s->error.c_str());
                print_not_measured(out, f, "failed (" + first_line(s->error) + ")");
                return false;
            }
        }
        time.ours.push_back(o.seconds);
        time.reference.push_back(r.seconds);
        // One ratio per pair: 2 ms against 4 ms gives 0.5, and a value below 1 means ours was
        // faster.
        time.ratios.push_back(o.seconds / r.seconds);
        if (f.memory_line) {
            memory.ours.push_back(o.peak_rss_kib);
            memory.reference.push_back(r.peak_rss_kib);
            memory.ratios.push_back(o.peak_rss_kib / r.peak_rss_kib);
        }
    }
    print_line(out, f.name, time, format_time);
    if (f.memory_line)
        print_line(out, f.memory_line, memory, format_memory);
    return true;
}

void usage(FILE* to)
{
    std::fprintf(to, "Usage: lumora-bench [--pairs N] [--only NAME[,NAME...]]\n"
                     "       lumora-bench --gbench [Google Benchmark flags]\n"
                     "Comparisons: envelope, base64_decode, exchange, startup, register_click,\n"
                     "ui_stall.\n"
                     "Load figures: service_load.\n");
}

// Returns the first three fields of /proc/loadavg, which are the 1, 5 and 15 minute averages. The
// fields are empty when the file cannot be read.
std::string load_average()
{
    std::string text = bench::read_text_file("/proc/loadavg");
    std::istringstream in(text);
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

} // namespace

int main(int argc, char** argv)
{
    // A service that goes away mid-write must give a failed run, not end the bench.
    std::signal(SIGPIPE, SIG_IGN);

    // The tool's client prints its requests on standard output; the results
    // go to the original one, everything else to nowhere.
    const int results_fd = dup(1);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    FILE* results = results_fd >= 0 ? fdopen(results_fd, "w") : nullptr;
    // Descriptor 1 now goes to /dev/null, while `results` writes to the saved copy. Only the
    // bench's own lines reach whoever reads its original output.
    if (!results || null_fd < 0 || dup2(null_fd, 1) < 0) {
        std::fprintf(stderr, "lumora-bench: cannot set up the output\n");
        return 1;
    }
    // The null descriptor is no longer needed once it has been copied onto descriptor 1.
    close(null_fd);

    if (argc > 1 && std::strcmp(argv[1], "--gbench") == 0) {
        // argv[1] takes the program name, so argv+1 looks like a fresh command line to Google
        // Benchmark, which removes its own flags from it.
        argv[1] = argv[0];
        int rest = argc - 1;
        benchmark::Initialize(&rest, argv + 1);
        // The console reporter needs a stream. Opening the saved descriptor through /proc/self/fd
        // gives one that reaches the original standard output.
        std::ofstream console("/proc/self/fd/" + std::to_string(results_fd));
        benchmark::ConsoleReporter reporter;
        reporter.SetOutputStream(&console);
        benchmark::RunSpecifiedBenchmarks(&reporter);
        benchmark::Shutdown();
        // Same shutdown order as the comparison path: the application first, then the service and
        // the folder.
        bench::end_application();
        bench::shut_down();
        return 0;
    }
    int pairs = kDefaultPairs;
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option with no value after it falls to the error branch below, like any unknown
        // argument.
        if (arg == "--pairs" && i + 1 < argc) {
            pairs = std::atoi(argv[++i]);
        } else if (arg == "--only" && i + 1 < argc) {
            std::istringstream names(argv[++i]);
            for (std::string name; std::getline(names, name, ',');)
                only.push_back(name);
        } else if (arg == "--help" || arg == "-h") {
            usage(results);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }
    // atoi gives 0 for text that is not a number, and this range refuses 0.
    if (pairs < 1 || pairs > 1000) {
        std::fprintf(stderr, "lumora-bench: --pairs takes 1 to 1000\n");
        return 2;
    }
    for (const std::string& name : only) {
        // Names are checked against both tables before any work starts, so a misspelt name fails
        // at once with status 2.
        if (std::none_of(std::begin(kFamilies), std::end(kFamilies),
                         [&](const family& f) { return name == f.name; }) &&
            std::none_of(std::begin(kLoadRuns), std::end(kLoadRuns),
                         [&](const load_run& l) { return name == l.name; })) {
            std::fprintf(stderr, "lumora-bench: no comparison named %s\n", name.c_str());
            return 2;
        }
    }

    // Initialised with the program name only, because the bench's own options are not Google
    // Benchmark flags.
    int fake_argc = 1;
    benchmark::Initialize(&fake_argc, argv);
    // The load is printed before and after the runs, so the reader can judge how busy the machine
    // was while the figures were taken.
    std::fprintf(stderr, "bench: load average %s\n", load_average().c_str());
    bool ok = true;
    for (const family& f : kFamilies) {
        if (only.empty() || std::find(only.begin(), only.end(), f.name) != only.end())
            ok = compare(results, f, pairs) && ok;
    }
    for (const load_run& l : kLoadRuns) {
        if (only.empty() || std::find(only.begin(), only.end(), l.name) != only.end())
            ok = l.run(results) && ok;
    }
    std::fprintf(stderr, "bench: load average %s\n", load_average().c_str());
    benchmark::Shutdown();
    bench::end_application();
    bench::shut_down();
    // Closing `results` flushes anything still buffered for the original output.
    std::fclose(results);
    return ok ? 0 : 1;
}
