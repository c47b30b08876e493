#include "ui/lumora_dlg.h"

#include <utility>

#include "platform/message_box.h"
#include "platform/text.h"
#include "res/app_icon.h"
#include "res/resource.h"
#include "token/module_binding.h"
#include "token/token_discovery.h"
#include "ui/about_dlg.h"
#include "ui/wait_cursor.h"

using platform::LoadString;
using platform::MsgIcon;

CLumoraDlg::CLumoraDlg(std::string moduleName, platform::InstanceMarker& marker, QWidget* parent)
    : CDialog(res::IDD_LUMORA_DIALOG, parent), m_hIcon(res::AppIcon()),
      m_moduleName(std::move(moduleName)), m_marker(marker)
{
    OnCommandId(res::IDC_QUIT, [this] { OnBnClickedQuit(); });
    OnCommandId(res::IDC_REGISTER, [this] { OnBnClickedRegister(); });
    OnCommandId(res::IDC_UNLOCK, [this] { OnBnClickedUnlock(); });
}

CLumoraDlg::~CLumoraDlg() = default;

bool CLumoraDlg::OnInitDialog()
{
    CDialog::OnInitDialog();

    if (QMenu* menu = GetSystemMenu()) {
        const QString about = LoadString(res::IDS_ABOUTBOX);
        if (!about.isEmpty()) {
            menu->addSeparator();
            platform::AppendMenu(menu, res::IDM_ABOUTBOX, about);
        }
    }

    setWindowIcon(m_hIcon);

    SetWindowText(LoadString(res::IDS_TITLE));
    SetDlgItemText(res::IDC_STEP1_FRAME, LoadString(res::IDS_STEP1_FRAME));
    SetDlgItemText(res::IDC_STEP2_FRAME, LoadString(res::IDS_STEP2_FRAME));
    SetDlgItemText(res::IDC_REGISTER, LoadString(res::IDS_REGISTER));
    SetDlgItemText(res::IDC_UNLOCK, LoadString(res::IDS_UNLOCK));
    SetDlgItemText(res::IDC_REPLY_LABEL, LoadString(res::IDS_REPLY_LABEL));
    SetDlgItemText(res::IDC_QUIT, LoadString(res::IDS_QUIT));

    SetBuddy(res::IDC_REPLY_LABEL, res::IDC_REPLY);
    SetAccessibleText(res::IDC_SERIAL_NUMBER, tr("Serial number"),
                      tr("The serial number of the inserted token, shown by step 1"));
    SetAccessibleText(res::IDC_REGISTER, {},
                      tr("Reads the token and registers its certificate with the unlock "
                         "service"));
    SetAccessibleText(res::IDC_SERVICE_CODE, tr("Service code"),
                      tr("The six-character service code from the help desk"));
    SetAccessibleText(res::IDC_UNLOCK, {},
                      tr("Sends the service code and lets you choose a new user PIN"));
    SetAccessibleText(res::IDC_REPLY, LoadString(res::IDS_REPLY_LABEL),
                      tr("What the unlock service answered"));
    SetAccessibleText(res::IDC_QUIT, {}, tr("Ends the program"));

    m_inputFont = QFont(QStringLiteral("Arial"), 12);
    GetDlgItem(res::IDC_SERIAL_NUMBER)->setFont(m_inputFont);
    GetDlgItem(res::IDC_SERVICE_CODE)->setFont(m_inputFont);

    if (const unsigned messageId = BindTokenModule(*this, m_moduleName); messageId != 0) {
        platform::MessageBoxById(this, messageId, MsgIcon::Error);
        EndDialog(-1);
        return false;
    }
    m_marker.Set(this);
    return true;
}

void CLumoraDlg::OnSysCommand(unsigned id)
{
    if ((id & 0xFFF0) == res::IDM_ABOUTBOX) {
        CAboutDlg about(this);
        about.DoModal();
        return;
    }
    CDialog::OnSysCommand(id);
}

void CLumoraDlg::OnDestroy()
{
    m_marker.Remove();
    ReleaseTokenModule(*this);
}

void CLumoraDlg::OnBnClickedQuit()
{
    EndDialog(0);
}

std::string CLumoraDlg::FindSingleToken(CWaitCursor* wait)
{
    unsigned messageId = 0;
    std::string serial = ::FindSingleToken(*this, messageId);
    if (serial.empty() && messageId != 0) {
        if (wait != nullptr)
            wait->Restore();
        platform::MessageBoxById(this, messageId, MsgIcon::Warning);
    }
    return serial;
}
