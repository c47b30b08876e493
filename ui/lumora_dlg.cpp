/*
 * Sets up the main window and handles the parts of its life that run no step: control texts,
 * accessible names, fonts, the trimming of the service-code field, binding the token module and
 * releasing it. The window is marked as the running instance only once the module is bound. While
 * a step runs, Quit and Cancel do not end the window. They record the result it should end with
 * and cancel the step, and the step's end then closes it.
 */
#include "ui/lumora_dlg.h"

#include <algorithm>
#include <utility>

#include <QLineEdit>
#include <QRegularExpression>

#include "platform/message_box.h"
#include "platform/text.h"
#include "res/app_icon.h"
#include "res/resource.h"
#include "token/module_binding.h"
#include "token/token_discovery.h"
#include "ui/about_dlg.h"
#include "ui/wait_cursor.h"
#include "ui/window_front_end.h"

using platform::LoadString;
using platform::MsgIcon;

// m_steps is built around this window itself. The three buttons are wired here, before
// OnInitDialog runs.
CLumoraDlg::CLumoraDlg(std::string moduleName, platform::InstanceMarker& marker, QWidget* parent)
    : CDialog(res::IDD_LUMORA_DIALOG, parent), m_hIcon(res::AppIcon()),
      m_moduleName(std::move(moduleName)), m_marker(marker), m_steps(*this)
{
    OnCommandId(res::IDC_QUIT, [this] { OnBnClickedQuit(); });
    OnCommandId(res::IDC_REGISTER, [this] { OnBnClickedRegister(); });
    OnCommandId(res::IDC_UNLOCK, [this] { OnBnClickedUnlock(); });
}

// A running step is cancelled and waited for first, with events served, so the worker thread holds
// no step when it is told to quit and is waited on.
CLumoraDlg::~CLumoraDlg()
{
    WaitForStep();
    m_worker.quit();
    m_worker.wait();
}

bool CLumoraDlg::OnInitDialog()
{
    CDialog::OnInitDialog();

    // The separator and the About entry are added only when the string table has text for the
    // entry.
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
    SetAccessibleText(res::IDC_STATUS, tr("Status"),
                      tr("What the program is doing, or how the last step ended and what to "
                         "do next"));

    m_inputFont = QFont(QStringLiteral("Arial"), 12);
    GetDlgItem(res::IDC_SERIAL_NUMBER)->setFont(m_inputFont);
    GetDlgItem(res::IDC_SERVICE_CODE)->setFont(m_inputFont);
    // A pasted code often carries blanks at its ends; they are never part of
    // it. Leading blanks go at once, trailing ones with a paste or when the
    // field is left, so a blank typed between characters stays.
    auto* code = static_cast<QLineEdit*>(GetDlgItem(res::IDC_SERVICE_CODE));
    // typed holds the field's length after the last edit this handler saw, and growth of more than
    // one character counts as a paste. For example, with "AB" (typed 2), pasting " CD3 " at the
    // end gives "AB CD3 ": that is growth 5, so the text is trimmed to "AB CD3" and the inner
    // blank stays. Typing one blank before "AB" gives growth 1, so only the leading blank is
    // dropped.
    connect(code, &QLineEdit::textEdited, code,
            [code, typed = qsizetype{0}](const QString& text) mutable {
                const bool pasted = text.size() - typed > 1;
                qsizetype lead = 0;
                while (lead < text.size() && text.at(lead).isSpace())
                    ++lead;
                const QString kept = pasted ? text.trimmed() : text.mid(lead);
                typed = kept.size();
                if (kept == text)
                    return;
                // The cursor moves left by the leading blanks removed and is clamped to the new
                // length. For example, cursor 3 in "  X" with 2 blanks removed ends at 1.
                const int cursor = code->cursorPosition() - static_cast<int>(lead);
                code->setText(kept);
                code->setCursorPosition(std::clamp(cursor, 0, static_cast<int>(kept.size())));
            });
    // Trailing blanks typed one at a time survive the handler above, so they are trimmed here on
    // Enter or when the field loses focus.
    connect(code, &QLineEdit::editingFinished, code, [code] {
        const QString trimmed = code->text().trimmed();
        if (trimmed != code->text())
            code->setText(trimmed);
    });

    // A non-zero result is a string-table message id, with m_bindingReason filled in. It is kept
    // for BindingFailure and shown, and the window ends with -1 before the instance marker is set.
    if (const unsigned messageId = BindTokenModule(*this, m_moduleName, m_bindingReason);
        messageId != 0) {
        m_bindingFailure = messageId;
        platform::MessageBoxById(this, messageId, MsgIcon::Error);
        EndDialog(-1);
        return false;
    }
    m_marker.Set(this);
    return true;
}

void CLumoraDlg::OnSysCommand(unsigned id)
{
    // The low four bits are cleared before comparing, so any id in the same block of 16 as
    // IDM_ABOUTBOX opens the box.
    if ((id & 0xFFF0) == res::IDM_ABOUTBOX) {
        CAboutDlg about(this);
        about.DoModal();
        return;
    }
    CDialog::OnSysCommand(id);
}

// The running step is ended before the marker goes and the module is released, because the token
// context belongs to the step's thread until then.
void CLumoraDlg::OnDestroy()
{
    WaitForStep();
    m_marker.Remove();
    ReleaseTokenModule(*this);
}

void CLumoraDlg::SetStatusText(const QString& text)
{
    SetDlgItemText(res::IDC_STATUS, text);
    QWidget* status = GetDlgItem(res::IDC_STATUS);
    if (status == nullptr)
        return;
    // The name carries the sentence, so that it is what is announced; a wait's
    // count of seconds would have it spoken every second.
    static const QRegularExpression digits(QStringLiteral("\\d+"));
    QString gist = text;
    gist.remove(digits);
    // m_statusAnnounced starts null, so the first call always sets the name. For example, "Waiting
    // 12 s" and "Waiting 11 s" both reduce to "Waiting  s", so only the first of them is
    // announced.
    if (!m_statusAnnounced.isNull() && gist == m_statusAnnounced)
        return;
    m_statusAnnounced = gist;
    // Setting the name raises the name-change event that makes it a live region.
    status->setAccessibleName(text.isEmpty() ? tr("Status") : text);
}

void CLumoraDlg::OnBnClickedQuit()
{
    // During a step, result 0 is recorded and the step is asked to stop. The window closes with
    // that result when the step ends.
    if (m_stepRunning) {
        m_endAfterStep = 0;
        CancelStep();
        return;
    }
    EndDialog(0);
}

void CLumoraDlg::OnCancel()
{
    // As with Quit, but IDCANCEL is recorded, so the dialog still ends with its cancel result once
    // the step is over.
    if (m_stepRunning) {
        m_endAfterStep = res::IDCANCEL;
        CancelStep();
        return;
    }
    CDialog::OnCancel();
}

std::string CLumoraDlg::FindSingleToken(CWaitCursor* wait)
{
    unsigned messageId = 0;
    std::string serial = ::FindSingleToken(*this, messageId);
    // The warning shows only when no serial came back and a message was named. The wait cursor is
    // restored first.
    if (serial.empty() && messageId != 0) {
        if (wait != nullptr)
            wait->Restore();
        platform::MessageBoxById(this, messageId, MsgIcon::Warning);
    }
    return serial;
}
