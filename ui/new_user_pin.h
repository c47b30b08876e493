// Asks for the new user PIN twice. DoModal returns 0 with the PIN in m_strPin,
// or -1 when the user cancelled.
#pragma once

#include <QString>

#include "platform/dialog.h"

class CNewUserPin : public platform::CDialog
{
    Q_OBJECT
public:
    explicit CNewUserPin(QWidget* parent = nullptr);

    QString m_strConfirmPin;
    QString m_strPin;

protected:
    void DoDataExchange(platform::CDataExchange& dx) override;
    bool OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;

private:
    void OnEnChangePin();
};
