// The main window: the two steps of the unlock workflow, Quit, and the token
// context it owns for its whole life.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QFont>
#include <QIcon>
#include <QPointer>
#include <QThread>

#include "flow/steps.h"
#include "platform/dialog.h"
#include "platform/instance.h"
#include "res/resource.h"
#include "token/token_context.h"

class CWaitCursor;
class CWindowFrontEnd;

class CLumoraDlg : public platform::CDialog, public TokenContext
{
    Q_OBJECT
public:
    // `moduleName`: the token module to bind; `marker`: how a later start finds this window.
    CLumoraDlg(std::string moduleName, platform::InstanceMarker& marker, QWidget* parent = nullptr);
    ~CLumoraDlg() override;

    // Finds the one inserted token and returns its serial number; on failure shows
    // the warning itself and returns an empty string. `wait` is restored before
    // the warning shows.
    std::string FindSingleToken(CWaitCursor* wait = nullptr);

    // The settings file the service settings came from; named in the message
    // that reports them unusable.
    void SetSettingsFile(std::string path) { m_steps.SetSettingsFile(std::move(path)); }

    // The status line under the reply field; assistive tools announce it as it
    // changes, except for a change in its numbers alone (the seconds of a wait).
    void SetStatusText(const QString& text);
    QString StatusText() const { return GetDlgItemText(res::IDC_STATUS); }

    // What a site's own service error numbers mean, for the sentence after a step.
    void SetServiceErrors(std::map<int, std::string> errors)
    {
        m_serviceErrors = std::move(errors);
    }

    // Whether a step runs on its thread now. The token context belongs to that
    // thread until the step has ended.
    bool StepRunning() const { return m_stepRunning; }
    // Ends the network wait of the running step; the window stays.
    void CancelStep();

    // The message the token module's binding failed with (0: bound or not
    // tried) and why, in words for standard error and the trace.
    unsigned BindingFailure() const { return m_bindingFailure; }
    const std::string& BindingReason() const { return m_bindingReason; }

signals:
    // A step has ended and the window takes input again.
    void StepEnded();

protected:
    bool OnInitDialog() override;
    void DoDataExchange(platform::CDataExchange&) override {}
    void OnSysCommand(unsigned id) override;
    void OnDestroy() override;

    // The two steps, one per button (lumora_steps.cpp).
    void OnBnClickedRegister();
    void OnBnClickedUnlock();
    void OnBnClickedQuit();
    void OnCancel() override;

    void done(int result) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void RunStep(flow::Step step);
    void OnStepEnded(const flow::Outcome& outcome);
    // The sentence for how the step ended, in the status line.
    void ShowOutcome(const flow::Outcome& outcome);
    // While a step runs its buttons and the code field take no input.
    void EnableStepInput(bool enable);
    // Before the module goes: lets a running step end, the window's events still served.
    void WaitForStep();

    QIcon m_hIcon;
    std::string m_moduleName;
    platform::InstanceMarker& m_marker;
    unsigned m_bindingFailure = 0;
    std::string m_bindingReason;
    QFont m_inputFont;
    // The status text as assistive tools last heard it.
    QString m_statusAnnounced;
    flow::Steps m_steps;
    std::map<int, std::string> m_serviceErrors;

    // Runs the steps, one at a time: started with the first, ended with the window.
    QThread m_worker;
    QObject m_workerContext; // lives in m_worker

    bool m_stepRunning = false;
    std::unique_ptr<CWaitCursor> m_wait;
    std::unique_ptr<CWindowFrontEnd> m_front;
    QPointer<QWidget> m_focusBeforeStep;
    // How the window ends once the running step is over (Quit, close box).
    std::optional<int> m_endAfterStep;
};
