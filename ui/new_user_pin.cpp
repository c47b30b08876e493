/*
 * Asks for the new user PIN in two edit fields that data exchange copies into m_strPin and
 * m_strConfirmPin, each capped at 16 characters. OK is re-checked on every edit of the first field
 * and stays disabled until that field holds four characters. On OK the PIN must be non-empty and
 * match its confirmation before the dialog ends with 0. Cancel ends it with -1.
 */
#include "ui/new_user_pin.h"

#include <QLineEdit>

#include "platform/message_box.h"
#include "platform/text.h"
#include "res/resource.h"

using platform::LoadString;

namespace {

constexpr int kMaxPinChars = 16;
// OK stays disabled until the first entry is this long.
constexpr int kMinPinChars = 4;

} // namespace

CNewUserPin::CNewUserPin(QWidget* parent) : CDialog(res::IDD_NEW_USER_PIN, parent)
{
    OnEditChange(res::IDC_NEW_PIN, [this] { OnEnChangePin(); });
}

void CNewUserPin::DoDataExchange(platform::CDataExchange& dx)
{
    CDialog::DoDataExchange(dx);
    platform::DDX_Text(dx, res::IDC_CONFIRM_PIN, m_strConfirmPin);
    platform::DDV_MaxChars(dx, m_strConfirmPin, kMaxPinChars);
    platform::DDX_Text(dx, res::IDC_NEW_PIN, m_strPin);
    platform::DDV_MaxChars(dx, m_strPin, kMaxPinChars);
}

bool CNewUserPin::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetWindowText(LoadString(res::IDS_PIN_CAPTION));
    SetDlgItemText(res::IDC_NEW_PIN_LABEL, LoadString(res::IDS_PIN_LABEL));
    SetDlgItemText(res::IDC_CONFIRM_PIN_LABEL, LoadString(res::IDS_CONFIRM_PIN_LABEL));
    SetDlgItemText(res::IDC_PIN_RULE, LoadString(res::IDS_PIN_RULE));
    SetBuddy(res::IDC_NEW_PIN_LABEL, res::IDC_NEW_PIN);
    SetBuddy(res::IDC_CONFIRM_PIN_LABEL, res::IDC_CONFIRM_PIN);
    SetAccessibleText(res::IDC_NEW_PIN, tr("New user PIN"), LoadString(res::IDS_PIN_RULE));
    SetAccessibleText(res::IDC_CONFIRM_PIN, tr("New user PIN again"), tr("The same PIN once more"));
    GetDlgItem(res::IDC_NEW_PIN)->setFocus();
    GetDlgItem(res::IDOK)->setEnabled(false);
    return false;
}

void CNewUserPin::OnEnChangePin()
{
    // The fields are read back first, so the length test sees the text just typed. For example,
    // "abc" keeps OK disabled and "abcd" enables it.
    UpdateData(true);
    GetDlgItem(res::IDOK)->setEnabled(m_strPin.size() >= kMinPinChars);
}

void CNewUserPin::OnOK()
{
    // Over-long entries cannot occur (the edits are limited), so the outcome is not needed.
    UpdateData(true);
    // For an empty PIN, a warning is shown, the label buddies and accessible texts are set again,
    // and focus goes back to the PIN field.
    if (m_strPin.isEmpty()) {
        platform::MessageBoxById(this, res::IDS_INPUT_USER_PIN, platform::MsgIcon::Warning);
        SetBuddy(res::IDC_NEW_PIN_LABEL, res::IDC_NEW_PIN);
        SetBuddy(res::IDC_CONFIRM_PIN_LABEL, res::IDC_CONFIRM_PIN);
        SetAccessibleText(res::IDC_NEW_PIN, tr("New user PIN"), tr("4 to 16 characters"));
        SetAccessibleText(res::IDC_CONFIRM_PIN, tr("New user PIN again"),
                          tr("The same PIN once more"));
        GetDlgItem(res::IDC_NEW_PIN)->setFocus();
        return;
    }
    // On a mismatch the whole confirmation is selected, so the next typing replaces it.
    if (m_strPin != m_strConfirmPin) {
        platform::MessageBoxById(this, res::IDS_PIN_MISMATCH, platform::MsgIcon::Warning);
        auto* confirm = static_cast<QLineEdit*>(GetDlgItem(res::IDC_CONFIRM_PIN));
        confirm->selectAll();
        confirm->setFocus();
        return;
    }
    EndDialog(0);
}

void CNewUserPin::OnCancel()
{
    // -1 tells the caller the user gave up. Only OnOK's 0 means m_strPin holds a PIN.
    EndDialog(-1);
}
