// The main window: the two steps of the unlock workflow, Quit, and the token
// context it owns for its whole life.
#pragma once

#include <string>

#include <QFont>
#include <QIcon>

#include "platform/dialog.h"
#include "platform/instance.h"
#include "token/token_context.h"

class CLumoraDlg : public platform::CDialog, public TokenContext
{
    Q_OBJECT
public:
    // `moduleName`: the token module to bind; `marker`: how a later start finds this window.
    CLumoraDlg(std::string moduleName, platform::InstanceMarker& marker, QWidget* parent = nullptr);
    ~CLumoraDlg() override;

    // Finds the one inserted token and returns its serial number; on failure shows
    // the warning itself and returns an empty string.
    std::string FindSingleToken();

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
    QIcon m_hIcon;
    std::string m_moduleName;
    platform::InstanceMarker& m_marker;
    QFont m_inputFont;
};
