/*
 * Runs the outside world of each workflow test and lets tests inspect it. UnlockService starts the
 * reference service as a child QProcess on a fresh demo setup and keeps everything it prints in
 * one growing console buffer. It also reads the service's SQLite database and outbox.
 * EmulatedToken writes the emulator's state file, empties its call log and names both in the
 * environment. PinAnswerer answers the new-PIN dialog from a timer. WorkflowTest::SetUp starts the
 * service and installs its settings and trace file before any window runs, TearDown undoes that,
 * and MakeToken has to come before any window that talks to the token.
 */
#include "workflow_support.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <signal.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <sqlite3.h>

#include "app/lumora_app.h"
#include "res/resource.h"
#include "service/channel.h"
#include "service/settings.h"
#include "trace/trace.h"
#include "ui/new_user_pin.h"

namespace workflow {
namespace {

// kServiceStartMs bounds waitForStarted, the wait for the listening line and the probe wait in
// ConnectionLog. kServiceStopMs bounds each of Stop's two waits, so Stop can take up to twice
// that.
constexpr int kServiceStartMs = 30000;
constexpr int kServiceStopMs = 20000;
// Far beyond the longest step of any test.
constexpr int kStepMs = 60000;

// Truncates any earlier content. A file that cannot be opened leaves the stream failed, so flush()
// reports it too. The failure is non-fatal, so the test goes on.
void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush())
        ADD_FAILURE() << "cannot write " << path;
}

// Deleters for unique_ptr, so every early return in Query still closes the connection and
// finalizes the statement.
struct DatabaseCloser
{
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StatementFinalizer
{
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// Runs `sql` with `serial` for ?1 on the service's database, opened read-only;
// `row` sees every result row.
void Query(const std::string& database, const char* sql, const std::string& serial,
           const std::function<void(sqlite3_stmt*)>& row)
{
    // sqlite3_open_v2 can hand back a handle even when it fails. Wrapping it before checking the
    // result closes it on both paths.
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, DatabaseCloser> db(raw);
    if (opened != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << database;
        return;
    }
    // Lets a read wait up to 5 s while the running service holds a write lock, instead of failing
    // at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db.get(), 5000);
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql, -1, &prepared, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db.get());
        return;
    }
    // Declared after db, so it is destroyed first: the statement is finalized before the
    // connection closes.
    std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement(prepared);
    // SQLITE_TRANSIENT makes SQLite copy the bytes. The binding therefore does not depend on
    // `serial` outliving the call.
    sqlite3_bind_text(statement.get(), 1, serial.data(), static_cast<int>(serial.size()),
                      SQLITE_TRANSIENT);
    // Stops at the first result that is not a row. SQLITE_DONE is the normal end; anything else is
    // reported, and rows already passed to `row` stay with the caller.
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW)
        row(statement.get());
    if (step != SQLITE_DONE)
        ADD_FAILURE() << sqlite3_errmsg(db.get());
}

// A NULL column comes back as "", so callers cannot tell NULL from an empty text.
std::string Column(sqlite3_stmt* statement, int column)
{
    const unsigned char* text = sqlite3_column_text(statement, column);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

} // namespace

// ---- the service -------------------------------------------------------

UnlockService::UnlockService() = default;

// Ends the service process, so no server outlives the test object.
UnlockService::~UnlockService()
{
    Stop();
}

// An empty path means the temporary folder could not be made. make_demo fills m_demo, and Serve
// needs m_demo.service_conf.
bool UnlockService::Start(std::string& error)
{
    if (m_dir.path().empty()) {
        error = "no temporary folder";
        return false;
    }
    if (!make_demo(m_dir.path() + "/demo", m_demo, error))
        return false;
    return Serve(error);
}

// service_conf is only set once make_demo has succeeded. Restart reuses m_demo, so the same
// database and outbox serve the new process.
bool UnlockService::Restart(std::string& error)
{
    if (m_demo.service_conf.empty()) {
        error = "the service was never started";
        return false;
    }
    Stop();
    // What the stopped process wrote last belongs to the console too.
    Console();
    return Serve(error);
}

bool UnlockService::Serve(std::string& error)
{
    // Counts the listening lines earlier processes left in m_console, so a restart waits for one
    // more. Example: after Start the count is 1, and Restart returns only when it reaches 2.
    const QString consoleBefore = Console();
    // Replaces and destroys any previous QProcess; Restart has already stopped it.
    m_process = std::make_unique<QProcess>();
    // Merged channels put stderr in the same readAll stream as stdout, so Console() and the error
    // text show both.
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->start(QStringLiteral(LUMORA_REFSERVICE_PROGRAM),
                     {QStringLiteral("serve"), QStringLiteral("--config"),
                      QString::fromStdString(m_demo.service_conf)});
    const QDeadlineTimer deadline(kServiceStartMs);
    if (!m_process->waitForStarted(kServiceStartMs)) {
        error = "cannot start the service";
        return false;
    }
    // Leaves with an error when the process has exited (for instance, the port is taken) or the
    // deadline has passed. The error includes everything the console holds.
    while (Console().count(QLatin1String("listening on 127.0.0.1:8090")) <=
           consoleBefore.count(QLatin1String("listening on 127.0.0.1:8090"))) {
        if (m_process->state() == QProcess::NotRunning || deadline.hasExpired()) {
            error = "the service does not listen on 8090 (is the port taken?):\n" +
                    Console().toStdString();
            return false;
        }
        // Blocks until new output arrives or the remaining time runs out. Its result is ignored
        // because the loop checks again.
        m_process->waitForReadyRead(static_cast<int>(deadline.remainingTime()));
    }
    return true;
}

// Does nothing when the service never started or has already ended, so calling it after Kill or
// from the destructor is harmless.
void UnlockService::Stop()
{
    if (!m_process || m_process->state() == QProcess::NotRunning)
        return;
    // QProcess::terminate sends SIGTERM on Unix. A service that does not exit within
    // kServiceStopMs counts as a failure and is then killed.
    m_process->terminate();
    if (!m_process->waitForFinished(kServiceStopMs)) {
        ADD_FAILURE() << "the service did not stop";
        m_process->kill();
        m_process->waitForFinished(kServiceStopMs);
    }
}

void UnlockService::Pause()
{
    Signal(SIGSTOP);
}

void UnlockService::Resume()
{
    Signal(SIGCONT);
}

// SIGKILL also ends a process frozen by Pause. The wait leaves the process NotRunning, so a later
// Stop returns at once.
void UnlockService::Kill()
{
    Signal(SIGKILL);
    if (m_process && !m_process->waitForFinished(kServiceStopMs))
        ADD_FAILURE() << "the service did not die";
}

// ASSERT_* in a void helper returns only from Signal, not from the test. The caller still runs
// after a failed assertion here.
void UnlockService::Signal(int signal)
{
    ASSERT_TRUE(m_process && m_process->state() == QProcess::Running);
    ASSERT_EQ(::kill(static_cast<pid_t>(m_process->processId()), signal), 0);
}

// Not const, because readAll drains the process. Each call appends what arrived since the last
// one, and m_console keeps the output of earlier processes across Restart.
QString UnlockService::Console()
{
    if (m_process)
        m_console += QString::fromUtf8(m_process->readAll());
    return m_console;
}

// Sends one status request with serial "probe", then polls the console until it holds more probe
// lines than m_probes counted at the previous call. Example: the first call waits for 1 probe
// line, the second for 2. The service logs the probe after the earlier connections, so their lines
// are in by then. The result covers the whole console, not only the output since the last call.
std::vector<std::string> UnlockService::ConnectionLog()
{
    static const std::string probe = "sn=\"probe\"";
    const tls_result sent = tls_exchange(8090, m_demo.ca_file, status_request("probe", "0", "0"));
    EXPECT_TRUE(sent.connected) << sent.error;
    const QDeadlineTimer deadline(kServiceStartMs);
    std::vector<std::string> connections;
    for (;;) {
        const std::vector<std::string> lines = split_lines(Console().toStdString());
        const std::size_t probes =
            std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                return line.find(probe) != std::string::npos;
            });
        if (probes > m_probes || deadline.hasExpired()) {
            EXPECT_GT(probes, m_probes) << "the probe was not logged";
            // Updated even on timeout, so the next call waits for a probe beyond what was actually
            // seen.
            m_probes = probes;
            for (const std::string& line : lines) {
                // Keeps the lines containing that substring and drops the probe's own lines.
                if (line.find("Z 127.0.0.1:") != std::string::npos &&
                    line.find(probe) == std::string::npos)
                    connections.push_back(line);
            }
            return connections;
        }
        // Needs a started service, because m_process is used without a check.
        m_process->waitForReadyRead(static_cast<int>(deadline.remainingTime()));
    }
}

std::string UnlockService::CodeFor(const std::string& serial) const
{
    return code_from_outbox(m_demo.dir + "/outbox.log", serial);
}

// ORDER BY id gives the oldest report first. NULL columns come back as "" through Column.
std::vector<std::pair<std::string, std::string>>
UnlockService::StatusReports(const std::string& serial) const
{
    std::vector<std::pair<std::string, std::string>> reports;
    Query(m_demo.dir + "/service.db",
          "SELECT sopinstatus, unlockstatus FROM status_reports WHERE serial = ?1 ORDER BY id",
          serial, [&](sqlite3_stmt* row) { reports.emplace_back(Column(row, 0), Column(row, 1)); });
    return reports;
}

// COUNT(*) yields exactly one row. If the query fails, count stays 0 and the failure is reported
// by Query.
int UnlockService::Registrations(const std::string& serial) const
{
    int count = 0;
    Query(m_demo.dir + "/service.db", "SELECT COUNT(*) FROM registrations WHERE serial = ?1",
          serial, [&](sqlite3_stmt* row) { count = sqlite3_column_int(row, 0); });
    return count;
}

// ---- the token ---------------------------------------------------------

std::string DemoSlot(const std::string& certificateFile)
{
    // Builds the emulator's slot text with the serial unpadded. The tool reads the serial back
    // padded to 16, as kSerial shows. The slot keeps only a hash of kOldPin, and user_pin_blocked
    // starts true.
    std::string slot = "[slot 0]\nserial = DEMO0001\n";
    if (!certificateFile.empty())
        slot += "cert_file = " + certificateFile + "\n";
    slot += "user_pin_sha256 = " + pin_sha256_hex(kOldPin) + "\nuser_pin_blocked = true\n";
    return slot;
}

// Empties the log, so Mark() starts at 0. setenv with overwrite 1 replaces the paths of any
// earlier token.
EmulatedToken::EmulatedToken(const std::string& folder, const std::string& state)
    : m_statePath(folder + "/token.state"), m_logPath(folder + "/token-calls.log")
{
    WriteFile(m_statePath, state);
    WriteFile(m_logPath, "");
    setenv("LUMORA_EMULATOR_STATE", m_statePath.c_str(), 1);
    setenv("LUMORA_EMULATOR_LOG", m_logPath.c_str(), 1);
}

EmulatedToken::~EmulatedToken()
{
    unsetenv("LUMORA_EMULATOR_STATE");
    unsetenv("LUMORA_EMULATOR_LOG");
}

// Only the state file changes; the call log and its marks stay valid.
void EmulatedToken::Rewrite(const std::string& state) const
{
    WriteFile(m_statePath, state);
}

std::string EmulatedToken::State() const
{
    return read_file(m_statePath);
}

// A key matches only as "key = " at the start of a line. When several lines match, the last one
// wins; with no match the result is "".
std::string EmulatedToken::StateValue(const std::string& key) const
{
    std::string value;
    for (const std::string& line : split_lines(State())) {
        if (line.rfind(key + " = ", 0) == 0)
            value = line.substr(key.size() + 3);
    }
    return value;
}

// The count of log lines is the index to pass as `since`, so the calls made after this point begin
// there.
std::size_t EmulatedToken::Mark() const
{
    return split_lines(read_file(m_logPath)).size();
}

// A `since` beyond the end is clamped, which yields an empty list instead of an out-of-range
// erase.
std::vector<std::string> EmulatedToken::Log(std::size_t since) const
{
    std::vector<std::string> lines = split_lines(read_file(m_logPath));
    lines.erase(lines.begin(),
                lines.begin() + static_cast<std::ptrdiff_t>(std::min(since, lines.size())));
    return lines;
}

// Takes the text before the first space. A line without a space is kept whole, because find
// returns npos.
std::vector<std::string> EmulatedToken::Calls(std::size_t since, std::size_t until) const
{
    std::vector<std::string> calls;
    const std::vector<std::string> lines = split_lines(read_file(m_logPath));
    for (std::size_t i = since; i < lines.size() && i < until; ++i)
        calls.push_back(lines[i].substr(0, lines[i].find(' ')));
    return calls;
}

int EmulatedToken::Count(const std::string& call, std::size_t since, std::size_t until) const
{
    int count = 0;
    for (const std::string& name : Calls(since, until))
        count += name == call ? 1 : 0;
    return count;
}

// ---- the PIN dialog ----------------------------------------------------

PinAnswerer::PinAnswerer(QString pin, std::function<void(CNewUserPin&)> onShow)
    : m_timer(std::make_unique<QTimer>())
{
    // The timer runs on the GUI thread, so the callback fires inside the dialog's modal loop. Each
    // tick that finds a shown dialog counts as one show. The timer belongs to this object, so
    // destroying it stops the callbacks that capture `this`.
    QObject::connect(m_timer.get(), &QTimer::timeout, [this, pin, onShow] {
        CNewUserPin* dialog = guitest::ShownWidget<CNewUserPin>();
        if (dialog == nullptr)
            return;
        ++m_shows;
        if (onShow)
            onShow(*dialog);
        if (pin.isEmpty()) {
            QTest::mouseClick(dialog->GetDlgItem(res::IDCANCEL), Qt::LeftButton);
            return;
        }
        QTest::keyClicks(dialog->GetDlgItem(res::IDC_NEW_PIN), pin);
        QTest::keyClicks(dialog->GetDlgItem(res::IDC_CONFIRM_PIN), pin);
        QTest::mouseClick(dialog->GetDlgItem(res::IDOK), Qt::LeftButton);
        // A dialog still visible after OK has refused the PIN. Closing all modals keeps the test
        // from hanging on it.
        if (dialog->isVisible()) {
            ADD_FAILURE() << "the PIN dialog did not take the PIN";
            guitest::CloseAllModals();
        }
    });
    // Polls every 5 ms.
    m_timer->start(5);
}

PinAnswerer::~PinAnswerer() = default;

// ---- the main window ---------------------------------------------------

QString Text(CLumoraDlg& dialog, int id)
{
    return dialog.GetDlgItemText(id);
}

void Click(CLumoraDlg& dialog, int id)
{
    QTest::mouseClick(dialog.GetDlgItem(id), Qt::LeftButton);
}

// Clears the field, then types, so the field receives real key events. The final check catches any
// character the field refused.
void TypeServiceCode(CLumoraDlg& dialog, const QString& code)
{
    auto* field = qobject_cast<QLineEdit*>(dialog.GetDlgItem(res::IDC_SERVICE_CODE));
    ASSERT_NE(field, nullptr);
    field->clear();
    QTest::keyClicks(field, code);
    ASSERT_EQ(field->text(), code);
}

// Order matters: the service must run before its demo client settings exist to load. The settings
// file path is kept for the window and RunProgram, and the trace goes into the service's folder.
void WorkflowTest::SetUp()
{
    std::string error;
    ASSERT_TRUE(m_service.Start(error)) << error;
    lumora_settings settings;
    ASSERT_EQ(load_settings(m_service.Demo().client_conf, settings, error), 0) << error;
    set_service_config(settings.service);
    m_settingsFile = m_service.Demo().client_conf;
    set_trace_file(m_service.Folder() + "/trace.log");
    // As in a fresh process: no registration has resolved the host yet.
    clear_service_endpoint();
    // Counts message boxes shown while an override cursor is set. TearDown expects none.
    m_boxes.m_onShow = [this](const platform::MessageBoxRecorder::Entry&) {
        m_boxesUnderWaitCursor += QApplication::overrideCursor() != nullptr ? 1 : 0;
    };
}

// Reverses SetUp. Resetting m_token removes the emulator variables from the environment.
void WorkflowTest::TearDown()
{
    EXPECT_EQ(m_boxesUnderWaitCursor, 0);
    m_service.Stop();
    m_token.reset();
    clear_service_endpoint();
    set_service_config(service_config{});
    set_trace_file(std::string());
}

// `faults` is text placed before the slot. The certificate path comes from the demo setup.
void WorkflowTest::MakeToken(const std::string& faults)
{
    MakeTokenState(faults + DemoSlot(m_service.Demo().dir + "/token-cert.der"));
}

void WorkflowTest::MakeTokenState(const std::string& state)
{
    // Resetting first lets the old token's destructor unset the variables before the new
    // constructor sets them. Otherwise the old destructor would remove the new paths during
    // assignment.
    m_token.reset();
    m_token = std::make_unique<EmulatedToken>(m_service.Folder(), state);
}

int WorkflowTest::RunProgram()
{
    // A fresh XDG_RUNTIME_DIR keeps this run's instance guard and marker apart from any other
    // instance. The previous value is put back after InitInstance returns.
    QTemporaryDir runtime; // away from any running instance
    if (!runtime.isValid()) {
        ADD_FAILURE() << "cannot make a runtime folder";
        return -1;
    }
    const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    CLumoraApp app;
    const int exitCode = app.InitInstance(
        ParseCommandLine({QStringLiteral("korvan-lumora"), QStringLiteral("--config"),
                          QString::fromStdString(m_settingsFile)}));
    qputenv("XDG_RUNTIME_DIR", savedRuntime);
    return exitCode;
}

// Quit is clicked after the actions, and the window's result is expected to be 0.
void WorkflowTest::RunWindow(const std::function<void(CLumoraDlg&)>& actions)
{
    EXPECT_EQ(RunWindowUntilEnded([&](CLumoraDlg& dialog) {
                  actions(dialog);
                  Click(dialog, res::IDC_QUIT);
              }),
              0);
}

int WorkflowTest::RunWindowUntilEnded(const std::function<void(CLumoraDlg&)>& actions)
{
    platform::MemoryMarker marker;
    // SetMainWindow is cleared once DoModal returns, so nothing keeps the destroyed dialog as the
    // main window.
    CLumoraDlg dialog(LUMORA_EMULATOR_PATH, marker);
    dialog.SetSettingsFile(m_settingsFile);
    platform::SetMainWindow(&dialog);
    // The actions run from inside the dialog's modal loop, once the window is shown.
    guitest::WhenShown<CLumoraDlg>([&](CLumoraDlg* shown) { actions(*shown); });
    const int result = dialog.DoModal();
    platform::SetMainWindow(nullptr);
    return result;
}

// Waits up to kStepMs for StepRunning() to turn false. Only then does it check that the override
// cursor is gone.
void WorkflowTest::Press(CLumoraDlg& dialog, int id)
{
    Click(dialog, id);
    EXPECT_TRUE(guitest::WaitFor([&] { return !dialog.StepRunning(); }, kStepMs))
        << "the step of " << id << " did not end";
    EXPECT_EQ(QApplication::overrideCursor(), nullptr) << "after pressing " << id;
}

// Indexes into the recorder's entries, so a `from` at or past the end yields no ids.
std::vector<unsigned> WorkflowTest::BoxIds(std::size_t from) const
{
    std::vector<unsigned> ids;
    for (std::size_t i = from; i < m_boxes.m_entries.size(); ++i)
        ids.push_back(m_boxes.m_entries[i].id);
    return ids;
}

} // namespace workflow
