// The About box: the icon, four lines of product information, one button.
#pragma once

#include "platform/dialog.h"

class CAboutDlg : public platform::CDialog
{
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);

protected:
    bool OnInitDialog() override;
};
