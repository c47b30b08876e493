// The main window: the two steps of the unlock workflow, Quit, and the token
// context it owns for its whole life.
#pragma once

#include <string>
#include <utility>

#include <QFont>
#include <QIcon>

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
    void SetSettingsFile(std::string path) { m_settingsFile = std::move(path); }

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
    // How the relay loop of the unlock step ended.
    enum class RelayOutcome {
        Delivered,      // the token took the unlock command
        TriesExhausted, // the token asked for it again three times
        NoServiceCode,  // the service code field does not hold six characters
        Failed,         // ended; the reply field or nothing tells why
    };
    struct UnlockSecrets;

    // Shows what keeps the service settings from use; false then.
    bool CheckServiceSettings(CWaitCursor& wait);
    RelayOutcome RelayUnlockCommand(const std::string& serial, UnlockSecrets& secrets);
    void SetReplyText(const QString& text) { SetDlgItemText(res::IDC_REPLY, text); }

    QIcon m_hIcon;
    std::string m_moduleName;
    platform::InstanceMarker& m_marker;
    std::string m_settingsFile;
    unsigned m_bindingFailure = 0;
    std::string m_bindingReason;
    QFont m_inputFont;
};
