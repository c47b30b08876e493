// The outside world of the two steps for a test: the reference unlock service
// as a real process on 127.0.0.1:8090, the emulated token with its state file
// and call log, and the main window driven through its buttons.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <QProcess>
#include <QString>
#include <QTimer>

#include "gui_test_support.h"
#include "platform/message_box.h"
#include "support/refservice_harness.h"
#include "testbed/pin_hash.h"
#include "ui/lumora_dlg.h"

class CNewUserPin;

namespace workflow {

// The demo token's serial as the tool reads and sends it: padded to 16.
inline const std::string kSerial = "DEMO0001        ";
// The user PIN the token starts with, blocked.
inline const std::string kOldPin = "old-pin-1234";

// A demo setup of its own and the service serving it on port 8090.
class UnlockService
{
public:
    UnlockService();
    ~UnlockService();
    UnlockService(const UnlockService&) = delete;
    UnlockService& operator=(const UnlockService&) = delete;

    // Runs init-demo and starts the service; false with `error` when either fails.
    bool Start(std::string& error);
    void Stop();
    // Starts the stopped service again on the same setup; its database and outbox are kept.
    bool Restart(std::string& error);
    // Freezes the service (SIGSTOP): connections are still accepted by the system, never
    // answered. Resume (SIGCONT) lets it go on; Kill (SIGKILL) ends it, frozen or not.
    void Pause();
    void Resume();
    void Kill();

    const demo_files& Demo() const { return m_demo; }
    const std::string& Folder() const { return m_dir.path(); }
    // The last service code delivered for `serial`; "" when none.
    std::string CodeFor(const std::string& serial) const;
    // The service's console output so far.
    QString Console();
    // The service's log line of every connection so far (a probe connection
    // makes sure the lines of all earlier ones are in).
    std::vector<std::string> ConnectionLog();
    // ("sopinstatus", "unlockstatus") of every status report for `serial`, oldest first,
    // read from the service's database.
    std::vector<std::pair<std::string, std::string>> StatusReports(const std::string& serial) const;
    // How many registrations the database holds for `serial`.
    int Registrations(const std::string& serial) const;

private:
    // Starts `serve` on the demo setup and waits until it listens on 8090.
    bool Serve(std::string& error);
    void Signal(int signal);

    temp_dir m_dir;
    demo_files m_demo;
    std::unique_ptr<QProcess> m_process;
    QString m_console;
    std::size_t m_probes = 0;
};

// The slot of the demo token: its serial, the demo certificate (absent when
// `certificateFile` is empty), the old PIN, blocked.
std::string DemoSlot(const std::string& certificateFile);

// The token emulator's state file and call log in `folder`, named in the
// environment for as long as the object lives.
class EmulatedToken
{
public:
    EmulatedToken(const std::string& folder, const std::string& state);
    ~EmulatedToken();
    EmulatedToken(const EmulatedToken&) = delete;
    EmulatedToken& operator=(const EmulatedToken&) = delete;

    // Replaces the state file; the emulator reads it at the next C_GetSlotList, with its fail
    // counts afresh. The call log goes on.
    void Rewrite(const std::string& state) const;
    // The state file as the emulator left it.
    std::string State() const;
    // The value of `key` in the state file ("" when absent).
    std::string StateValue(const std::string& key) const;
    // Calls logged so far; pass it to Calls() to see what came after.
    std::size_t Mark() const;
    // The log's lines from `since` on: each call's name and result.
    std::vector<std::string> Log(std::size_t since = 0) const;
    // Names of the calls logged from `since` up to `until`.
    std::vector<std::string> Calls(std::size_t since = 0, std::size_t until = SIZE_MAX) const;
    int Count(const std::string& call, std::size_t since = 0, std::size_t until = SIZE_MAX) const;

private:
    std::string m_statePath;
    std::string m_logPath;
};

// Answers every new user PIN dialog that comes up while it lives: types `pin`
// into both entries and presses OK, or presses Cancel when `pin` is empty.
// `onShow` runs first, with the dialog up.
class PinAnswerer
{
public:
    explicit PinAnswerer(QString pin, std::function<void(CNewUserPin&)> onShow = {});
    ~PinAnswerer();

    int m_shows = 0;

private:
    std::unique_ptr<QTimer> m_timer;
};

// Controls of the main window, found by id.
QString Text(CLumoraDlg& dialog, int id);
void Click(CLumoraDlg& dialog, int id);
// Replaces the service code field's text by typing.
void TypeServiceCode(CLumoraDlg& dialog, const QString& code);

// A test with the service running, the service settings of its demo setup in
// force, no service endpoint kept yet, and message boxes recorded.
class WorkflowTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the token's state (`faults` before the demo slot, or `state` as it is).
    void MakeToken(const std::string& faults = "");
    void MakeTokenState(const std::string& state);

    // Runs the main window; `actions` run once it shows, then Quit ends it.
    // Checks that the wait cursor is gone after every press and whenever a box is up.
    void RunWindow(const std::function<void(CLumoraDlg&)>& actions);
    // Runs the main window until `actions` have ended it; returns its result.
    int RunWindowUntilEnded(const std::function<void(CLumoraDlg&)>& actions);
    // Runs the whole program with `--config` and the settings file, its instance
    // guard and marker in a runtime folder of its own; returns the exit code.
    int RunProgram();
    // Presses a button, waits until its step has ended, and checks that the step
    // hands the normal cursor back.
    void Press(CLumoraDlg& dialog, int id);

    // Ids of the boxes shown since `from`.
    std::vector<unsigned> BoxIds(std::size_t from = 0) const;

    UnlockService m_service;
    std::unique_ptr<EmulatedToken> m_token;
    platform::MessageBoxRecorder m_boxes;
    int m_boxesUnderWaitCursor = 0;
    std::string m_settingsFile;
    guitest::ModalWatchdog m_watchdog{90000};
};

} // namespace workflow
