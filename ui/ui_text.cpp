/*
 * Turns texts into what the window shows, by Qt translation lookup and then a single-pass fill of
 * %1 to %9 from the text's arguments.
 */
#include "ui/ui_text.h"

#include <QCoreApplication>

#include "platform/text.h"

namespace ui {

QString UiText(const char* context, const QString& english)
{
    if (english.isEmpty())
        return english;
    return QCoreApplication::translate(context, english.toUtf8().constData());
}

QString UiText(const flow::Text& text)
{
    if (text.empty())
        return {};
    const QString pattern = QCoreApplication::translate(text.context, text.source);
    // Filled in one pass, so a %1 inside an argument stays as it is.
    QString out;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar c = pattern.at(i);
        // Only one digit after % is read, so %10 is %1 followed by 0. A placeholder past the last
        // argument, such as %3 with two arguments, is copied as it stands.
        if (c == u'%' && i + 1 < pattern.size() && pattern.at(i + 1) >= u'1' &&
            pattern.at(i + 1) <= u'9') {
            const auto n = static_cast<std::size_t>(pattern.at(i + 1).unicode() - u'1');
            if (n < text.args.size()) {
                out += platform::NarrowToWide(text.args[n]);
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

} // namespace ui
