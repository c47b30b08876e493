#include "platform/dialog.h"

#include <QAbstractButton>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "platform/message_box.h"
#include "res/app_icon.h"

namespace platform {
namespace {

// The framework's own warning for an over-long entry.
constexpr unsigned kMaxCharsStringId = 61716;

QPointer<QWidget>& MainWindowSlot()
{
    static QPointer<QWidget> window;
    return window;
}

// Windows rounds dialog-unit conversions (MulDiv).
int ScaleUnits(int units, int base, int divisor)
{
    return (units * base + divisor / 2) / divisor;
}

} // namespace

void SetMainWindow(QWidget* window)
{
    MainWindowSlot() = window;
}

QWidget* MainWindow()
{
    return MainWindowSlot();
}

QAction* AppendMenu(QMenu* menu, unsigned id, const QString& text)
{
    QAction* action = menu->addAction(text);
    action->setData(id);
    return action;
}

void DDX_Text(CDataExchange& dx, int id, QString& value)
{
    if (dx.m_bFailed)
        return;
    dx.m_idLastControl = id;
    if (dx.m_bSaveAndValidate)
        value = dx.m_dialog.GetDlgItemText(id);
    else
        dx.m_dialog.SetDlgItemText(id, value);
}

void DDV_MaxChars(CDataExchange& dx, const QString& value, int maxChars)
{
    if (dx.m_bFailed)
        return;
    QWidget* control = dx.m_dialog.GetDlgItem(dx.m_idLastControl);
    if (!dx.m_bSaveAndValidate) {
        if (auto* edit = qobject_cast<QLineEdit*>(control))
            edit->setMaxLength(maxChars);
        return;
    }
    if (value.size() <= maxChars)
        return;
    ShowMessageBox({&dx.m_dialog, kMaxCharsStringId,
                    QStringLiteral("Enter no more than %1 characters.").arg(maxChars),
                    MsgIcon::Warning});
    if (control != nullptr)
        control->setFocus();
    dx.m_bFailed = true;
}

CDialog::CDialog(int templateId, QWidget* parent)
    : QDialog(nullptr), m_template(res::FindDialogTemplate(templateId)), m_pParentWnd(parent)
{
}

CDialog::~CDialog() = default;

int CDialog::DialogUnitsToPixelsX(int units) const
{
    return ScaleUnits(units, m_baseX, 4);
}

int CDialog::DialogUnitsToPixelsY(int units) const
{
    return ScaleUnits(units, m_baseY, 8);
}

bool CDialog::CreateControls()
{
    if (m_template == nullptr)
        return false;
    const res::DialogTemplate& layout = *m_template;

    m_dialogFont = QFont(QString::fromUtf8(layout.fontFace), layout.fontPointSize);
    setFont(m_dialogFont);
    // The dialog font's base units, measured as Windows measures them.
    const QFontMetrics metrics(m_dialogFont);
    const int alphabetWidth = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    m_baseX = (alphabetWidth / 26 + 1) / 2;
    m_baseY = metrics.height();

    m_windowFlags = (layout.exStyle & res::WS_EX_APPWINDOW) ? Qt::Window : Qt::Dialog;
    m_windowFlags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (layout.style & res::WS_SYSMENU)
        m_windowFlags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    setWindowFlags(m_windowFlags);
    setWindowTitle(QString::fromUtf8(layout.caption));
    setFixedSize(DialogUnitsToPixelsX(layout.width), DialogUnitsToPixelsY(layout.height));

    QWidget* previousTabStop = nullptr;
    std::vector<QWidget*> frames;
    for (const res::DialogControl& control : layout.controls) {
        const QString text = QString::fromUtf8(control.text);
        QWidget* widget = nullptr;
        Qt::FocusPolicy untabbedFocus = Qt::NoFocus;
        switch (control.kind) {
        case res::ControlKind::Edit: {
            auto* edit = new QLineEdit(text, this);
            edit->setReadOnly(control.style & res::ES_READONLY);
            edit->setFrame(control.style & res::WS_BORDER);
            if (control.style & res::ES_PASSWORD)
                edit->setEchoMode(QLineEdit::Password);
            const int id = control.id;
            connect(edit, &QLineEdit::textChanged, this, [this, id] {
                if (auto handler = m_changeHandlers.find(id); handler != m_changeHandlers.end())
                    handler->second();
            });
            widget = edit;
            untabbedFocus = Qt::ClickFocus;
            break;
        }
        case res::ControlKind::PushButton: {
            auto* button = new QPushButton(text, this);
            // Only the layout decides which button Enter presses.
            button->setAutoDefault(false);
            button->setDefault(control.style & res::BS_DEFPUSHBUTTON);
            const int id = control.id;
            connect(button, &QPushButton::clicked, this, [this, id] { OnCommand(id); });
            widget = button;
            untabbedFocus = Qt::ClickFocus;
            break;
        }
        case res::ControlKind::GroupBox: {
            auto* frame = new QGroupBox(text, this);
            // The caption sits in the top line of the frame, which spans the whole control.
            frame->setStyleSheet(QStringLiteral(
                "QGroupBox { border: 1px solid palette(mid); border-radius: 2px;"
                " margin-top: 0.5em; }"
                "QGroupBox::title { subcontrol-origin: margin; left: 6px; padding: 0 2px; }"));
            // A frame drawn around other controls must not take their clicks.
            frame->setAttribute(Qt::WA_TransparentForMouseEvents);
            frames.push_back(frame);
            widget = frame;
            break;
        }
        case res::ControlKind::StaticText: {
            auto* label = new QLabel(text, this);
            label->setTextFormat(Qt::PlainText);
            label->setWordWrap(true);
            label->setAlignment(
                ((control.exStyle & res::WS_EX_RIGHT) ? Qt::AlignRight : Qt::AlignLeft) |
                Qt::AlignTop);
            widget = label;
            break;
        }
        case res::ControlKind::StaticIcon: {
            auto* label = new QLabel(this);
            label->setPixmap(res::AppIconPixmap(32));
            widget = label;
            break;
        }
        }

        QRect geometry(DialogUnitsToPixelsX(control.x), DialogUnitsToPixelsY(control.y),
                       DialogUnitsToPixelsX(control.width), DialogUnitsToPixelsY(control.height));
        if (control.kind == res::ControlKind::StaticIcon)
            geometry.setSize(QSize(32, 32)); // an icon control takes the icon's size
        widget->setGeometry(geometry);
        widget->setHidden(!(control.style & res::WS_VISIBLE));
        if (control.style & res::WS_TABSTOP) {
            widget->setFocusPolicy(Qt::StrongFocus);
            if (previousTabStop != nullptr)
                setTabOrder(previousTabStop, widget);
            previousTabStop = widget;
        } else {
            widget->setFocusPolicy(untabbedFocus);
        }
        m_controls.emplace_back(control.id, widget);
    }
    for (QWidget* frame : frames)
        frame->lower();

    if (layout.style & res::WS_SYSMENU) {
        m_systemMenu = new QMenu(this);
        AppendMenu(m_systemMenu, SC_CLOSE, tr("&Close"));
    }
    return true;
}

void CDialog::DestroyControls()
{
    for (auto& [id, widget] : m_controls)
        delete widget;
    m_controls.clear();
    delete m_systemMenu;
    m_systemMenu = nullptr;
}

int CDialog::DoModal()
{
    if (m_running || !CreateControls())
        return -1;
    QWidget* owner = m_pParentWnd;
    if (owner == nullptr && MainWindow() != this)
        owner = MainWindow();
    setParent(owner, m_windowFlags);

    m_running = true;
    m_ended = false;
    m_result = -1;
    const bool focusFirstTabStop = OnInitDialog();
    if (!m_ended) {
        if (focusFirstTabStop) {
            for (auto& [id, widget] : m_controls) {
                if (widget->focusPolicy() == Qt::StrongFocus && widget->isEnabled() &&
                    !widget->isHidden()) {
                    widget->setFocus(Qt::TabFocusReason);
                    break;
                }
            }
        }
        QDialog::exec();
    }
    OnDestroy();
    DestroyControls();
    setParent(nullptr, m_windowFlags);
    m_running = false;
    return m_result;
}

void CDialog::EndDialog(int result)
{
    m_result = result;
    m_ended = true;
    if (isVisible())
        QDialog::done(result);
}

void CDialog::done(int result)
{
    EndDialog(result);
}

void CDialog::accept()
{
    OnOK();
}

void CDialog::reject()
{
    OnCancel();
}

QWidget* CDialog::GetDlgItem(int id) const
{
    for (const auto& [controlId, widget] : m_controls) {
        if (controlId == id)
            return widget;
    }
    return nullptr;
}

void CDialog::SetDlgItemText(int id, const QString& text)
{
    QWidget* widget = GetDlgItem(id);
    if (auto* edit = qobject_cast<QLineEdit*>(widget))
        edit->setText(text);
    else if (auto* button = qobject_cast<QAbstractButton*>(widget))
        button->setText(text);
    else if (auto* label = qobject_cast<QLabel*>(widget))
        label->setText(text);
    else if (auto* frame = qobject_cast<QGroupBox*>(widget))
        frame->setTitle(text);
}

QString CDialog::GetDlgItemText(int id) const
{
    QWidget* widget = GetDlgItem(id);
    if (auto* edit = qobject_cast<QLineEdit*>(widget))
        return edit->text();
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
        return button->text();
    if (auto* label = qobject_cast<QLabel*>(widget))
        return label->text();
    if (auto* frame = qobject_cast<QGroupBox*>(widget))
        return frame->title();
    return {};
}

bool CDialog::UpdateData(bool saveAndValidate)
{
    CDataExchange dx(*this, saveAndValidate);
    DoDataExchange(dx);
    return !dx.m_bFailed;
}

bool CDialog::OnInitDialog()
{
    UpdateData(false);
    return true;
}

void CDialog::DoDataExchange(CDataExchange&) {}

void CDialog::OnOK()
{
    if (!UpdateData(true))
        return;
    EndDialog(res::IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(res::IDCANCEL);
}

void CDialog::OnSysCommand(unsigned id)
{
    if ((id & 0xFFF0) == SC_CLOSE)
        reject();
}

void CDialog::OnCommandId(int id, std::function<void()> handler)
{
    m_commandHandlers[id] = std::move(handler);
}

void CDialog::OnEditChange(int id, std::function<void()> handler)
{
    m_changeHandlers[id] = std::move(handler);
}

void CDialog::OnCommand(int id)
{
    if (auto handler = m_commandHandlers.find(id); handler != m_commandHandlers.end())
        handler->second();
    else if (id == res::IDOK)
        OnOK();
    else if (id == res::IDCANCEL)
        OnCancel();
}

// Enter presses the focused button, else the default button, else an enabled OK
// button. A dialog with none of these ignores Enter, so typing Enter in a field
// never ends a window that has no OK button.
void CDialog::OnEnterKey()
{
    if (auto* focused = qobject_cast<QPushButton*>(focusWidget());
        focused != nullptr && focused->isEnabled() && focused->isVisible()) {
        focused->click();
        return;
    }
    for (const auto& [id, widget] : m_controls) {
        if (auto* button = qobject_cast<QPushButton*>(widget); button && button->isDefault()) {
            if (button->isEnabled() && button->isVisible())
                button->click();
            return;
        }
    }
    if (auto* ok = qobject_cast<QPushButton*>(GetDlgItem(res::IDOK));
        ok != nullptr && ok->isEnabled() && ok->isVisible())
        ok->click();
}

void CDialog::keyPressEvent(QKeyEvent* event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    const bool enter = (event->key() == Qt::Key_Return && modifiers == Qt::NoModifier) ||
                       (event->key() == Qt::Key_Enter &&
                        (modifiers == Qt::NoModifier || modifiers == Qt::KeypadModifier));
    if (enter) {
        OnEnterKey();
        event->accept();
        return;
    }
    const bool menuKey = (event->key() == Qt::Key_Menu && modifiers == Qt::NoModifier) ||
                         (event->key() == Qt::Key_F10 && modifiers == Qt::ShiftModifier);
    if (menuKey && m_systemMenu != nullptr) {
        const QWidget* anchor = focusWidget() != nullptr ? focusWidget() : this;
        TrackSystemMenu(anchor->mapToGlobal(anchor->rect().center()));
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CDialog::contextMenuEvent(QContextMenuEvent* event)
{
    if (m_systemMenu == nullptr) {
        event->ignore();
        return;
    }
    TrackSystemMenu(event->globalPos());
    event->accept();
}

void CDialog::TrackSystemMenu(const QPoint& globalPos)
{
    if (m_systemMenu == nullptr)
        return;
    const QAction* chosen = m_systemMenu->exec(globalPos);
    if (chosen != nullptr && chosen->data().isValid())
        OnSysCommand(chosen->data().toUInt());
}

} // namespace platform
