/*
 * Fills the About box's four information lines and its button from the string table once the base
 * dialog is set up, and wires the button so that it ends the box with result 0.
 */
#include "ui/about_dlg.h"

#include "platform/text.h"
#include "res/resource.h"

using platform::LoadString;

CAboutDlg::CAboutDlg(QWidget* parent) : CDialog(res::IDD_ABOUTBOX, parent)
{
    OnCommandId(res::IDC_QUIT, [this] { EndDialog(0); });
}

bool CAboutDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetDlgItemText(res::IDC_ABOUT_LINE1, LoadString(res::IDS_ABOUT_PRODUCT));
    SetDlgItemText(res::IDC_ABOUT_LINE2, LoadString(res::IDS_ABOUT_DEVELOPER));
    SetDlgItemText(res::IDC_ABOUT_LINE3, LoadString(res::IDS_ABOUT_RIGHTS));
    SetDlgItemText(res::IDC_ABOUT_LINE4, LoadString(res::IDS_ABOUT_WEB));
    SetDlgItemText(res::IDC_QUIT, LoadString(res::IDS_QUIT));
    SetAccessibleText(res::IDC_QUIT, {}, tr("Closes this box"));
    return true;
}
