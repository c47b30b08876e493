// The main window: the two steps of the unlock workflow, Quit, and the token
// context it owns for its whole life.
#pragma once

#include <string>
#include <utility>

#include <QFont>
#include <QIcon>

#include "flow/steps.h"
#include "platform/dialog.h"
#include "platform/instance.h"
#include "res/resource.h"
#include "token/token_context.h"

class CWaitCursor;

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

    // The status line under the reply field.
    void SetStatusText(const QString& text) { SetDlgItemText(res::IDC_STATUS, text); }
    QString StatusText() const { return GetDlgItemText(res::IDC_STATUS); }

    // The message the token module's binding failed with (0: bound or not
    // tried) and why, in words for standard error and the trace.
    unsigned BindingFailure() const { return m_bindingFailure; }
    const std::string& BindingReason() const { return m_bindingReason; }

protected:
    bool OnInitDialog() override;
    void DoDataExchange(platform::CDataExchange&) override {}
    void OnSysCommand(unsigned id) override;
    void OnDestroy() override;

    // The two steps, one per button (lumora_steps.cpp).
    void OnBnClickedRegister();
    void OnBnClickedUnlock();
    void OnBnClickedQuit();

private:
    void RunStep(flow::Step step);
    // The sentence for how the step ended, in the status line.
    void ShowOutcome(const flow::Outcome& outcome);

    QIcon m_hIcon;
    std::string m_moduleName;
    platform::InstanceMarker& m_marker;
    unsigned m_bindingFailure = 0;
    std::string m_bindingReason;
    QFont m_inputFont;
    flow::Steps m_steps;
};
