// The window's steps as the user meets them. register_click: from the press of
// "Generate Challenge Code" to the reply text, against the bare exchange of
// the same request. ui_stall: the largest pause of a 10 ms timer on the
// window's thread while a step waits 3 s on a frozen service, against the same
// timer in an idle window.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <signal.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "platform/instance.h"
#include "platform/message_box.h"
#include "res/resource.h"
#include "service/messages.h"
#include "service/settings.h"
#include "trace/trace.h"
#include "ui/lumora_dlg.h"

namespace {

using steady = std::chrono::steady_clock;

// The steps always dial the tool's own port.
constexpr uint16_t kToolPort = 8090;
// The service timeout used in the stall runs, and also the length of the idle wait in the
// reference run.
constexpr int kStallTimeoutSeconds = 3;
constexpr int kListenTimeoutMs = 30000;
constexpr int kStopTimeoutMs = 10000;

// The reference service on the tool's port, on a demo setup of its own.
struct tool_port_service
{
    std::string dir;
    std::string error;
    pid_t pid = -1;
    lumora_settings settings;

    // SIGCONT comes first because a process stopped with SIGSTOP does not act on SIGTERM until it
    // is continued.
    ~tool_port_service()
    {
        if (pid > 0) {
            kill(pid, SIGCONT);
            kill(pid, SIGTERM);
            bench::wait_child(pid, kStopTimeoutMs);
        }
    }
};

tool_port_service& service()
{
    // Static, so one service serves every benchmark in the process, and its destructor stops it at
    // exit.
    static tool_port_service s;
    // A recorded error is also returned as is, so a failed start is not retried.
    if (s.pid > 0 || !s.error.empty())
        return s;
    s.dir = bench::fresh_folder("window");
    if (s.dir.empty()) {
        s.error = "cannot make a folder";
        return s;
    }
    bench::spawn_options options;
    options.output_file = s.dir + "/init-demo.log";
    pid_t made =
        bench::spawn(LUMORA_BENCH_SERVICE_PROGRAM, {"init-demo", s.dir + "/demo"}, options);
    // init-demo has to exit with 0 within 30 s.
    if (made < 0 || bench::wait_child(made, kListenTimeoutMs) != 0) {
        s.error = "init-demo failed";
        return s;
    }
    if (load_settings(s.dir + "/demo/client.conf", s.settings, s.error) != 0)
        return s;
    const std::string log = s.dir + "/service.log";
    options.output_file = log;
    options.end_with_parent = true;
    s.pid = bench::spawn(
        LUMORA_BENCH_SERVICE_PROGRAM,
        {"serve", "--config", s.dir + "/demo/service.conf", "--port", std::to_string(kToolPort)},
        options);
    const auto deadline = steady::now() + std::chrono::milliseconds(kListenTimeoutMs);
    // Checks the service log every 10 ms for the listening line; the port in that text matches
    // kToolPort.
    while (s.pid > 0 && steady::now() < deadline) {
        if (bench::read_text_file(log).find("listening on 127.0.0.1:8090") != std::string::npos)
            return s;
        QThread::msleep(10);
    }
    // Also reached when spawn failed and pid is negative.
    s.error = "the unlock service did not come up on port 8090 (is it taken?)";
    return s;
}

std::unique_ptr<QApplication>& application_slot()
{
    // Kept in its own slot so bench::end_application can destroy the QApplication before static
    // destruction.
    static std::unique_ptr<QApplication> app;
    return app;
}

QApplication& application()
{
    // Static, because QApplication keeps references to argc and argv for its whole lifetime.
    static int argc = 1;
    static char name[] = "lumora-bench";
    static char* argv[] = {name, nullptr};
    std::unique_ptr<QApplication>& app = application_slot();
    if (!app) {
        // Offscreen is only a default; a platform already set in the environment is kept.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        app = std::make_unique<QApplication>(argc, argv);
    }
    return *app;
}

// Runs `measure` inside the running main window, bound to the emulated token
// of the service's demo; false with `error` when the window cannot run.
bool with_window(int timeoutSeconds, const std::function<void(CLumoraDlg&)>& measure,
                 std::string& error)
{
    tool_port_service& s = service();
    if (!s.error.empty()) {
        error = s.error;
        return false;
    }
    application();
    service_config config = s.settings.service;
    // A copy of the demo settings with only the timeout changed, so each caller picks how long a
    // step may wait on the service.
    config.timeout_seconds = timeoutSeconds;
    set_service_config(config);
    set_trace_file(s.dir + "/trace.log");
    setenv("LUMORA_EMULATOR_STATE", (s.dir + "/demo/token.state").c_str(), 1);
    // Nothing may wait on a person.
    platform::MessageBoxHandler previous =
        platform::SetMessageBoxHandler([&](const platform::MessageBoxRequest& request) {
            error = "message box: " + request.text.toStdString();
            return platform::IDOK;
        });
    platform::MemoryMarker marker;
    CLumoraDlg dialog(s.settings.module, marker);
    // A zero-delay shot runs once DoModal's event loop is running, so `measure` works inside the
    // live window, and EndDialog then makes DoModal return.
    QTimer::singleShot(0, &dialog, [&] {
        measure(dialog);
        dialog.EndDialog(0);
    });
    dialog.DoModal();
    // Restores the handler that was in place before this run.
    platform::SetMessageBoxHandler(std::move(previous));
    return error.empty();
}

// Presses Generate Challenge Code and spins until the step has ended.
void press_register(CLumoraDlg& dialog)
{
    QEventLoop loop;
    // Connected before the click, so a StepEnded emitted during the step is not missed.
    const auto ended = QObject::connect(&dialog, &CLumoraDlg::StepEnded, &loop, &QEventLoop::quit);
    static_cast<QPushButton*>(dialog.GetDlgItem(res::IDC_REGISTER))->click();
    // If the step already ended inside click(), the loop is skipped, since exec would otherwise
    // wait for a signal that has already been sent.
    if (dialog.StepRunning())
        loop.exec();
    QObject::disconnect(ended);
}

void register_click_ours(benchmark::State& state)
{
    std::string error;
    const bool ran = with_window(
        30,
        [&](CLumoraDlg& dialog) {
            auto* reply = static_cast<QLineEdit*>(dialog.GetDlgItem(res::IDC_REPLY));
            for (auto _ : state) {
                // Cleared before the connect, so the textChanged that clear() itself emits does
                // not stamp `shown`.
                reply->clear();
                steady::time_point shown{};
                const auto changed = QObject::connect(reply, &QLineEdit::textChanged, [&] {
                    // Only the first change after the press is timed.
                    if (shown == steady::time_point{})
                        shown = steady::now();
                });
                const auto pressed = steady::now();
                press_register(dialog);
                QObject::disconnect(changed);
                if (!reply->text().endsWith(QStringLiteral("Cert Transmit Success"))) {
                    error = "no registration: " + reply->text().toStdString();
                    break;
                }
                // By here the text has changed to the success line, so `shown` has been set.
                state.SetIterationTime(std::chrono::duration<double>(shown - pressed).count());
            }
        },
        error);
    if (!ran || !error.empty())
        state.SkipWithError(error.c_str());
}

void register_click_reference(benchmark::State& state)
{
    tool_port_service& s = service();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    set_service_config(s.settings.service);
    const std::string der = bench::read_text_file(s.dir + "/demo/token-cert.der");
    // The very bytes the window sends: the serial as the token pads it.
    std::vector<char> request(kLargeRequestSize, 0);
    if (build_cert_request("DEMO0001        ", reinterpret_cast<const unsigned char*>(der.data()),
                           static_cast<int>(der.size()), request.data(), kLargeRequestSize) != 0) {
        state.SkipWithError("build_cert_request failed");
        return;
    }
    const int length = static_cast<int>(strnlen(request.data(), request.size()));
    const std::string caFile = s.dir + "/demo/ca.pem";
    for (auto _ : state) {
        const auto start = steady::now();
        const std::string reply = bench::bare_exchange(kToolPort, caFile, request.data(), length);
        // The time is recorded before the reply is checked.
        state.SetIterationTime(std::chrono::duration<double>(steady::now() - start).count());
        if (reply.find("\"errorcode\":\"0\"") == std::string::npos) {
            state.SkipWithError("the bare client got no success reply");
            break;
        }
    }
}

// The largest gap between ticks of a 10 ms timer while `during` runs.
template <typename During> double largest_gap(During during)
{
    QTimer timer;
    QElapsedTimer clock;
    qint64 largest = 0;
    // restart() returns the milliseconds since the last tick and starts the count again, so
    // `largest` keeps the longest interval between ticks.
    QObject::connect(&timer, &QTimer::timeout,
                     [&] { largest = std::max(largest, clock.restart()); });
    clock.start();
    timer.start(10);
    during();
    // Also counts the stretch from the last tick to the end of `during`.
    largest = std::max(largest, clock.elapsed());
    // Milliseconds to seconds; for example, a 3000 ms freeze gives 3.0.
    return static_cast<double>(largest) / 1000;
}

void ui_stall_ours(benchmark::State& state)
{
    std::string error;
    const bool ran = with_window(
        kStallTimeoutSeconds,
        [&](CLumoraDlg& dialog) {
            for (auto _ : state) {
                // The service is frozen, so the step waits out its 3 s timeout, and the gap shows
                // how long the window's thread stopped ticking meanwhile.
                kill(service().pid, SIGSTOP);
                const double gap = largest_gap([&] { press_register(dialog); });
                // Resumed before the next iteration, and before the service's destructor runs.
                kill(service().pid, SIGCONT);
                state.SetIterationTime(gap);
            }
        },
        error);
    if (!ran)
        state.SkipWithError(error.c_str());
}

void ui_stall_reference(benchmark::State& state)
{
    std::string error;
    const bool ran = with_window(
        kStallTimeoutSeconds,
        [&](CLumoraDlg&) {
            for (auto _ : state) {
                // The same 3 s of waiting in an idle loop, so the gap here shows the timer's own
                // jitter.
                state.SetIterationTime(largest_gap([] {
                    QEventLoop idle;
                    QTimer::singleShot(kStallTimeoutSeconds * 1000, &idle, &QEventLoop::quit);
                    idle.exec();
                }));
            }
        },
        error);
    if (!ran)
        state.SkipWithError(error.c_str());
}

constexpr double kMinSeconds = 0.2;

BENCHMARK(register_click_ours)->Name("register_click/ours")->MinTime(kMinSeconds)->UseManualTime();
BENCHMARK(register_click_reference)
    ->Name("register_click/reference")
    ->MinTime(kMinSeconds)
    ->UseManualTime();
BENCHMARK(ui_stall_ours)->Name("ui_stall/ours")->Iterations(1)->UseManualTime();
BENCHMARK(ui_stall_reference)->Name("ui_stall/reference")->Iterations(1)->UseManualTime();

} // namespace

void bench::end_application()
{
    // Destroys the shared QApplication on request, ahead of the static objects' destructors.
    application_slot().reset();
}
