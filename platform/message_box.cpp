/*
 * Routes every message box through one replaceable handler: the numbered-string helpers load and
 * format the text, and ShowMessageBox passes the request to the installed handler or builds and
 * runs a modal box. The handler lives in a function-static, so SetMessageBoxHandler swaps it for
 * the whole process; MessageBoxRecorder installs a recording handler for its lifetime and
 * reinstates the previous one when destroyed.
 */
#include "platform/message_box.h"

#include <utility>
#include <variant>

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QSpacerItem>

#include "platform/dialog.h"
#include "platform/text.h"

namespace platform {
namespace {

// Room a title bar keeps for its icon and buttons beside the caption.
constexpr int kTitleBarButtonsWidth = 120;

MessageBoxHandler& Handler()
{
    static MessageBoxHandler handler;
    return handler;
}

using FormatValue = std::variant<unsigned long, QString>;

QString FormatValueText(QChar conversion, const FormatValue& value)
{
    if (const QString* text = std::get_if<QString>(&value))
        return *text;
    const unsigned long number = std::get<unsigned long>(value);
    switch (conversion.unicode()) {
    case 'd':
    case 'i':
        // The signed conversions reinterpret the unsigned value, so ULONG_MAX prints as "-1".
        return QString::number(static_cast<long>(number));
    case 'x':
        return QString::number(number, 16);
    case 'X':
        return QString::number(number, 16).toUpper();
    default:
        return QString::number(number);
    }
}

QString Format(const QString& pattern, const FormatValue& value)
{
    QString out;
    bool filled = false;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern.at(i);
        // A '%' at the very end is kept as text.
        if (c != u'%' || i + 1 >= pattern.size()) {
            out += c;
            continue;
        }
        if (pattern.at(i + 1) == u'%') {
            out += u'%';
            ++i;
            continue;
        }
        qsizetype j = i + 1;
        bool zeroPad = false;
        bool leftAlign = false;
        for (; j < pattern.size() && (pattern.at(j) == u'0' || pattern.at(j) == u'-'); ++j)
            (pattern.at(j) == u'0' ? zeroPad : leftAlign) = true;
        int width = 0;
        // Digits stop being read once the width reaches 100; a digit left over then fails the
        // conversion test below and the '%' is kept as text, so "%1234d" is copied unchanged.
        for (; j < pattern.size() && pattern.at(j).isDigit() && width < 100; ++j)
            width = width * 10 + pattern.at(j).digitValue();
        const QString conversions = QStringLiteral("diuxXs");
        // Once the first placeholder is filled, later ones and unknown conversions such as "%f"
        // keep their '%', and the characters after it are copied as text.
        if (filled || j >= pattern.size() || !conversions.contains(pattern.at(j))) {
            out += c;
            continue;
        }
        QString text = FormatValueText(pattern.at(j), value);
        if (leftAlign)
            text = text.leftJustified(width, u' ');
        else
            text = text.rightJustified(width, zeroPad && pattern.at(j) != u's' ? u'0' : u' ');
        out += text;
        filled = true;
        i = j;
    }
    return out;
}

} // namespace

QString FormatPrintf(const QString& pattern, unsigned long value)
{
    return Format(pattern, FormatValue(value));
}

QString FormatPrintf(const QString& pattern, const QString& value)
{
    return Format(pattern, FormatValue(value));
}

int MessageBoxById(QWidget* parent, unsigned id, MsgIcon icon)
{
    return ShowMessageBox({parent, id, LoadString(id), icon});
}

int MessageBoxFormatted(QWidget* parent, unsigned id, MsgIcon icon, unsigned long value)
{
    return ShowMessageBox({parent, id, FormatPrintf(LoadString(id), value), icon});
}

int MessageBoxFormatted(QWidget* parent, unsigned id, MsgIcon icon, const QString& value)
{
    return ShowMessageBox({parent, id, FormatPrintf(LoadString(id), value), icon});
}

std::unique_ptr<QMessageBox> BuildMessageBox(const MessageBoxRequest& request)
{
    QWidget* owner = request.parent != nullptr ? request.parent : MainWindow();
    auto box = std::make_unique<QMessageBox>(owner);
    box->setWindowTitle(ExecutableBaseName());
    box->setText(request.text);
    box->setTextFormat(Qt::PlainText);
    switch (request.icon) {
    case MsgIcon::Error:
        box->setIcon(QMessageBox::Critical);
        break;
    case MsgIcon::Warning:
        box->setIcon(QMessageBox::Warning);
        break;
    case MsgIcon::Information:
        box->setIcon(QMessageBox::Information);
        break;
    }
    box->setStandardButtons(QMessageBox::Ok);
    box->setDefaultButton(QMessageBox::Ok);
    box->setEscapeButton(QMessageBox::Ok);
    // Read out with the caption when the box comes up.
    box->setAccessibleDescription(request.text);
    // Wide enough that the title bar shows the whole caption; the box sizes
    // itself to its layout when shown, and the layout is final here.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
        QFont titleFont = box->font();
        titleFont.setBold(true);
        // The bold form of the box font stands in for the title bar's font in this width estimate.
        const int captionWidth =
            QFontMetrics(titleFont).horizontalAdvance(box->windowTitle()) + kTitleBarButtonsWidth;
        // Adds a new empty row spanning every column; the Minimum horizontal policy keeps the box
        // from shrinking below the caption width.
        grid->addItem(new QSpacerItem(captionWidth, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    return box;
}

int ShowMessageBox(const MessageBoxRequest& request)
{
    if (const MessageBoxHandler& handler = Handler())
        return handler(request);
    // The box is destroyed when exec returns; its result is ignored because OK is the only button.
    BuildMessageBox(request)->exec();
    return IDOK;
}

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler)
{
    // std::exchange returns the previous handler, so a caller can put it back later, as the
    // recorder does.
    return std::exchange(Handler(), std::move(handler));
}

MessageBoxRecorder::MessageBoxRecorder()
{
    m_previous = SetMessageBoxHandler([this](const MessageBoxRequest& request) {
        Entry entry{request.id, request.text, request.icon, request.parent,
                    request.parent != nullptr && request.parent->isVisible()};
        if (m_onShow)
            m_onShow(entry);
        m_entries.push_back(std::move(entry));
        return IDOK;
    });
}

MessageBoxRecorder::~MessageBoxRecorder()
{
    SetMessageBoxHandler(std::move(m_previous));
}

} // namespace platform
