/*
 * Builds and runs modal dialogs from `res` layouts on Qt widgets, with the id-based control access
 * and data exchange of the framework the windows were written for. DoModal creates each control
 * from the template, sizing it in dialog units scaled from the dialog font, then runs
 * OnInitDialog, places Alt+letter markers, grows the layout to fit its texts and runs the Qt event
 * loop. It then calls OnDestroy and deletes the controls. `m_controls` (id to widget, in template
 * order) is what the lookups, data exchange, mnemonics and resizing all walk. Enter, Escape,
 * closing and window-menu commands are all routed through EndDialog, which sets the value DoModal
 * returns.
 */
#include "platform/dialog.h"

#include <algorithm>
#include <cmath>

#include <QAbstractButton>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyle>

#include "platform/message_box.h"
#include "res/app_icon.h"

namespace platform {
namespace {

// The framework's own warning for an over-long entry.
constexpr unsigned kMaxCharsStringId = 61716;

// A QPointer becomes null when its widget is deleted, so MainWindow returns null rather than a
// dangling pointer once the main window is gone.
QPointer<QWidget>& MainWindowSlot()
{
    static QPointer<QWidget> window;
    return window;
}

// Template texts are translated like the string table's.
QString TemplateText(const char* text)
{
    return QCoreApplication::translate("Dialogs", text);
}

// A text without its Alt+letter marker, as it is drawn.
QString DrawnText(QString text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == u'&')
            text.remove(i, 1); // "&&" keeps one '&'
    }
    return text;
}

// The pixels a control needs to show its whole text on one line; empty for
// controls whose text scrolls or that have none.
QSize NeededSize(const QWidget* widget)
{
    QString text;
    int extraWidth = 0;
    int extraHeight = 0;
    const QStyle* style = widget->style();
    if (const auto* button = qobject_cast<const QPushButton*>(widget)) {
        text = button->text();
        extraWidth = 2 * (style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, widget) +
                          style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, widget));
        extraHeight = 2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, widget);
    } else if (const auto* label = qobject_cast<const QLabel*>(widget)) {
        text = label->text();
        extraWidth = 2 * (label->margin() + label->frameWidth());
        extraHeight = extraWidth;
    } else if (const auto* frame = qobject_cast<const QGroupBox*>(widget)) {
        text = frame->title();
        // The title sits 6 px in and keeps 2 px on each side (CreateControls);
        // the frame's corners stay clear on the right as well.
        extraWidth = 2 * (6 + 2);
    }
    if (text.isEmpty())
        return {};
    const QFontMetrics metrics(widget->font());
    // No wrap flag is given and the box is 65536 px square, so the width is that of the longest
    // line and only explicit line breaks add height.
    const QRect drawn = metrics.boundingRect(QRect(0, 0, 1 << 16, 1 << 16),
                                             Qt::AlignLeft | Qt::AlignTop, DrawnText(text));
    return QSize(drawn.width() + extraWidth, drawn.height() + extraHeight);
}

// Windows rounds dialog-unit conversions (MulDiv).
int ScaleUnits(int units, int base, int divisor)
{
    // Rounds to nearest instead of truncating: 10 units at base 7 per 4 gives (70 + 2) / 4 = 18,
    // where 17.5 would otherwise truncate to 17.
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

// The id stored as the action's data is what TrackSystemMenu reads back; actions added without
// data are never passed on.
QAction* AppendMenu(QMenu* menu, unsigned id, const QString& text)
{
    QAction* action = menu->addAction(text);
    action->setData(id);
    return action;
}

// Records the control so that a DDV call placed right after this one applies to it. Once an
// earlier check has failed, the whole rest of the pass is skipped.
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

// Only line edits get a length limit when loading. On saving, `value.size()` counts UTF-16 units.
// With a limit of 8, a 9-unit value shows the warning, puts focus back on the control and fails
// the pass, so UpdateData returns false and OnOK leaves the dialog open.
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
    ShowMessageBox(
        {&dx.m_dialog, kMaxCharsStringId,
         QCoreApplication::translate("Dialogs", "Enter no more than %1 characters.").arg(maxChars),
         MsgIcon::Warning});
    if (control != nullptr)
        control->setFocus();
    dx.m_bFailed = true;
}

// The Qt parent stays null until DoModal picks an owner. A null template makes CreateControls
// fail, so DoModal then returns -1.
CDialog::CDialog(int templateId, QWidget* parent)
    : QDialog(nullptr), m_template(res::FindDialogTemplate(templateId)), m_pParentWnd(parent)
{
}

CDialog::~CDialog() = default;

int CDialog::DialogUnitsToPixelsX(int units) const
{
    // Horizontal base units cover 4 dialog units: a base of 7 turns 100 units into (700 + 2) / 4 =
    // 175 px.
    return ScaleUnits(units, m_baseX, 4);
}

int CDialog::DialogUnitsToPixelsY(int units) const
{
    // Vertical base units cover 8 dialog units: a font 16 px high turns 8 units into 16 px.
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
    // Average letter width, then halved with rounding: an alphabet 364 px wide gives 14 per letter
    // and (14 + 1) / 2 = 7.
    m_baseX = (alphabetWidth / 26 + 1) / 2;
    m_baseY = metrics.height();

    m_windowFlags = (layout.exStyle & res::WS_EX_APPWINDOW) ? Qt::Window : Qt::Dialog;
    // CustomizeWindowHint drops Qt's default title-bar buttons, so only the title shows and, with
    // WS_SYSMENU, the menu and close button. The flags are kept because DoModal passes them again
    // on each setParent.
    m_windowFlags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (layout.style & res::WS_SYSMENU)
        m_windowFlags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    setWindowFlags(m_windowFlags);
    setWindowTitle(TemplateText(layout.caption));
    // The layout's size; FitToTexts may only enlarge it.
    setFixedSize(DialogUnitsToPixelsX(layout.width), DialogUnitsToPixelsY(layout.height));

    // Tab order follows the template order of the WS_TABSTOP controls, each chained after the
    // previous one.
    QWidget* previousTabStop = nullptr;
    for (const res::DialogControl& control : layout.controls) {
        const QString text = TemplateText(control.text);
        QWidget* widget = nullptr;
        // The focus policy a control gets without WS_TABSTOP: edits and buttons can still take
        // focus by click, while frames and texts never take focus.
        Qt::FocusPolicy untabbedFocus = Qt::NoFocus;
        switch (control.kind) {
        case res::ControlKind::Edit: {
            auto* edit = new QLineEdit(text, this);
            edit->setReadOnly(control.style & res::ES_READONLY);
            edit->setFrame(control.style & res::WS_BORDER);
            if (control.style & res::ES_PASSWORD)
                edit->setEchoMode(QLineEdit::Password);
            const int id = control.id;
            // The handler is looked up when the text changes, so one registered later (say, in
            // OnInitDialog) still applies. Programmatic setText also fires it, including during
            // UpdateData(false).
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
            // Clicks go through OnCommand: a registered handler wins, otherwise IDOK and IDCANCEL
            // get their default behaviour.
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
            widget = frame;
            break;
        }
        case res::ControlKind::StaticText: {
            auto* label = new QLabel(text, this);
            // Plain text keeps a '<' in a message from being read as rich text.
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
            label->setAccessibleName(tr("Program icon"));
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
        // Template order is kept. For a duplicated id, GetDlgItem finds only the first control.
        m_controls.emplace_back(control.id, widget);
    }
    // Runs once every control exists, because rows and frame containment compare all geometries.
    ArrangeReadingOrder();

    // Without WS_SYSMENU, `m_systemMenu` stays null, so right click and the menu keys do nothing
    // here.
    if (layout.style & res::WS_SYSMENU) {
        m_systemMenu = new QMenu(this);
        AppendMenu(m_systemMenu, SC_CLOSE, tr("&Close"));
    }
    return true;
}

// Assistive tools read the controls in the order of the window's children: make
// it the order of the eye, row by row and left to right, each frame just before
// what it holds. The frames stay beneath their contents, which are drawn later.
void CDialog::ArrangeReadingOrder()
{
    std::vector<QWidget*> frames;
    std::vector<QWidget*> others;
    for (auto& [id, widget] : m_controls)
        (qobject_cast<QGroupBox*>(widget) != nullptr ? frames : others).push_back(widget);

    std::stable_sort(others.begin(), others.end(), [](const QWidget* a, const QWidget* b) {
        return a->geometry().top() < b->geometry().top();
    });
    // A row: the controls that start above the bottom of the row's first one.
    std::vector<QWidget*> order;
    for (size_t first = 0; first < others.size();) {
        // QRect::bottom() is top + height - 1. An edit at top 8 and height 20 (bottom 27) takes a
        // label at top 10 into its row; a button at top 30 starts the next row.
        size_t end = first + 1;
        while (end < others.size() &&
               others[end]->geometry().top() < others[first]->geometry().bottom())
            ++end;
        std::stable_sort(others.begin() + static_cast<std::ptrdiff_t>(first),
                         others.begin() + static_cast<std::ptrdiff_t>(end),
                         [](const QWidget* a, const QWidget* b) { return a->x() < b->x(); });
        order.insert(order.end(), others.begin() + static_cast<std::ptrdiff_t>(first),
                     others.begin() + static_cast<std::ptrdiff_t>(end));
        first = end;
    }
    for (QWidget* frame : frames) {
        // A frame goes just before the first placed control it wholly contains, and one containing
        // nothing goes last. Frames already placed count too, so an outer frame lands before an
        // inner one whichever is handled first.
        const auto inside = std::find_if(order.begin(), order.end(), [frame](const QWidget* w) {
            return frame->geometry().contains(w->geometry());
        });
        order.insert(inside, frame);
    }
    for (QWidget* widget : order)
        widget->raise();
}

// Alt+letter for each push button and each labelled field, on a letter the text
// already has (word starts first), so no visible character changes. A text
// without a free Latin letter gets none. The default button needs none: Enter
// presses it.
void CDialog::AssignMnemonics()
{
    // Non-default buttons are collected before labels, so they get the first pick of letters. Only
    // labels given a buddy (SetBuddy, before this runs) take part.
    std::vector<std::pair<int, QWidget*>> targets;
    for (auto& [id, widget] : m_controls) {
        if (auto* button = qobject_cast<QPushButton*>(widget); button && !button->isDefault())
            targets.emplace_back(id, widget);
    }
    for (auto& [id, widget] : m_controls) {
        if (auto* label = qobject_cast<QLabel*>(widget); label && label->buddy() != nullptr)
            targets.emplace_back(id, widget);
    }

    QString taken;
    const auto usable = [&taken](QChar c) {
        return c.isLetter() && c.script() == QChar::Script_Latin &&
               !taken.contains(c.toCaseFolded());
    };
    for (auto& [id, widget] : targets) {
        const QString text = GetDlgItemText(id);
        // A text that already carries a marker is left as set, and none is recorded for it.
        if (text.contains(u'&'))
            continue;
        qsizetype position = -1;
        for (qsizetype i = 0; i < text.size() && position < 0; ++i) {
            if (usable(text.at(i)) && (i == 0 || !text.at(i - 1).isLetterOrNumber()))
                position = i;
        }
        // Second pass, taken only when no word start is free. With "Register" holding 'r', "Retry"
        // skips its taken R and gets "R&etry", marker at 1.
        for (qsizetype i = 0; i < text.size() && position < 0; ++i) {
            if (usable(text.at(i)))
                position = i;
        }
        if (position < 0)
            continue;
        taken += text.at(position).toCaseFolded();
        const QString marked = text.left(position) + u'&' + text.mid(position);
        if (auto* button = qobject_cast<QPushButton*>(widget))
            button->setText(marked);
        else
            static_cast<QLabel*>(widget)->setText(marked);
        // The index of the inserted '&', which GetDlgItemText removes again.
        m_mnemonics[id] = position;
    }
}

// Texts longer than the layout was drawn for (translations) widen and heighten
// the whole dialog in proportion until each fits; the layout is the minimum.
void CDialog::FitToTexts()
{
    double growX = 1.0;
    double growY = 1.0;
    for (auto& [id, widget] : m_controls) {
        const QSize needed = NeededSize(widget);
        if (needed.isEmpty() || widget->isHidden())
            continue;
        // A 100-px label that needs 130 px gives growX 1.3. Frames count only for width, since
        // their title needs one line whatever the frame's height.
        growX = std::max(growX, double(needed.width()) / std::max(1, widget->width()));
        if (qobject_cast<QGroupBox*>(widget) == nullptr)
            growY = std::max(growY, double(needed.height()) / std::max(1, widget->height()));
    }
    // Factors never drop below 1, so fitting never shrinks a layout.
    if (growX == 1.0 && growY == 1.0)
        return;
    const auto scaled = [](int pixels, double grow) {
        // Position and size are both scaled and rounded up, so gaps and margins grow with the
        // controls and no fitted text loses a pixel.
        return static_cast<int>(std::ceil(pixels * grow));
    };
    for (auto& [id, widget] : m_controls) {
        const QRect r = widget->geometry();
        QRect grown(scaled(r.x(), growX), scaled(r.y(), growY), scaled(r.width(), growX),
                    scaled(r.height(), growY));
        if (qobject_cast<QLabel*>(widget) != nullptr &&
            !static_cast<QLabel*>(widget)->pixmap().isNull())
            grown.setSize(r.size()); // an icon keeps its size
        widget->setGeometry(grown);
    }
    // The dialog grows by the same factors, so the controls keep their places relative to its
    // edges.
    setFixedSize(scaled(width(), growX), scaled(height(), growY));
}

void CDialog::SetBuddy(int labelId, int fieldId)
{
    // Only a label can take a buddy. An unknown field id hands setBuddy a null, which leaves the
    // label without one.
    if (auto* label = qobject_cast<QLabel*>(GetDlgItem(labelId)))
        label->setBuddy(GetDlgItem(fieldId));
}

void CDialog::SetAccessibleText(int id, const QString& name, const QString& description)
{
    QWidget* widget = GetDlgItem(id);
    if (widget == nullptr)
        return;
    if (!name.isEmpty())
        widget->setAccessibleName(name);
    if (!description.isEmpty())
        widget->setAccessibleDescription(description);
}

void CDialog::DestroyControls()
{
    // Command and change handlers are not cleared, so ones registered once (for example, in a
    // constructor) serve every later run.
    for (auto& [id, widget] : m_controls)
        delete widget;
    m_controls.clear();
    m_mnemonics.clear();
    delete m_systemMenu;
    m_systemMenu = nullptr;
}

int CDialog::DoModal()
{
    // A second DoModal while one is running returns -1 without touching the running one.
    if (m_running || !CreateControls())
        return -1;
    QWidget* owner = m_pParentWnd;
    // The main window never becomes its own owner.
    if (owner == nullptr && MainWindow() != this)
        owner = MainWindow();
    // setParent without flags would reset the window flags, so the stored ones go with it.
    setParent(owner, m_windowFlags);

    m_running = true;
    // Reset before OnInitDialog, so an EndDialog called there is seen here and the window never
    // shows.
    m_ended = false;
    m_result = -1;
    const bool focusFirstTabStop = OnInitDialog();
    if (!m_ended) {
        AssignMnemonics();
        FitToTexts();
        if (focusFirstTabStop) {
            // Focus goes to the first enabled, visible tab stop in template order, the start of
            // the tab chain.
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
    // Detached between runs, so the owner neither holds the dialog nor deletes it along with
    // itself.
    setParent(nullptr, m_windowFlags);
    m_running = false;
    return m_result;
}

void CDialog::EndDialog(int result)
{
    m_result = result;
    m_ended = true;
    // Before the window shows (from OnInitDialog), only the result is recorded. It calls
    // QDialog::done directly, as CDialog::done would call back here.
    if (isVisible())
        QDialog::done(result);
}

void CDialog::done(int result)
{
    // Endings that Qt starts itself also pass through EndDialog, so `m_result` and `m_ended` are
    // set.
    EndDialog(result);
}

void CDialog::accept()
{
    // The dialog's own accept is sent to OnOK, which may refuse to end when validation fails.
    OnOK();
}

void CDialog::reject()
{
    // Escape and the close button arrive here, so they end with IDCANCEL through OnCancel.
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
    // The new text carries no marker, so the old position must not be used to cut a character from
    // it.
    m_mnemonics.erase(id);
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
    const auto withoutMnemonic = [this, id](QString text) {
        if (const auto marker = m_mnemonics.find(id); marker != m_mnemonics.end())
            text.remove(marker->second, 1);
        return text;
    };
    if (auto* edit = qobject_cast<QLineEdit*>(widget))
        return edit->text();
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
        return withoutMnemonic(button->text());
    if (auto* label = qobject_cast<QLabel*>(widget))
        return withoutMnemonic(label->text());
    if (auto* frame = qobject_cast<QGroupBox*>(widget))
        return frame->title();
    return {};
}

bool CDialog::UpdateData(bool saveAndValidate)
{
    // Each call starts a fresh exchange, so an earlier failure never carries over.
    CDataExchange dx(*this, saveAndValidate);
    DoDataExchange(dx);
    return !dx.m_bFailed;
}

bool CDialog::OnInitDialog()
{
    // Returning true asks DoModal to focus the first tab stop. An override returning false keeps
    // whatever focus it set itself.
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
    // The low four bits are ignored, so 0xF061 closes as well; closing goes through reject and
    // ends with IDCANCEL.
    if ((id & 0xFFF0) == SC_CLOSE)
        reject();
}

void CDialog::OnCommandId(int id, std::function<void()> handler)
{
    // Replaces any earlier handler for the id. For IDOK or IDCANCEL it also replaces the default
    // ending.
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
            // A disabled or hidden default button swallows Enter instead of passing it on to OK.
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
    // Handled before QDialog sees the key, so Qt's own default-button logic never runs. Key_Enter
    // is the keypad key and may carry the keypad modifier.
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
        // The menu opens at the centre of the focused control, or of the dialog when nothing has
        // focus.
        TrackSystemMenu(anchor->mapToGlobal(anchor->rect().center()));
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CDialog::contextMenuEvent(QContextMenuEvent* event)
{
    if (m_systemMenu == nullptr) {
        // Ignored, so the event goes on to the parent.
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
    // exec blocks until the menu closes, and returns null when it is dismissed without a choice.
    const QAction* chosen = m_systemMenu->exec(globalPos);
    if (chosen != nullptr && chosen->data().isValid())
        OnSysCommand(chosen->data().toUInt());
}

} // namespace platform
