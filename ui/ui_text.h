// Every text the window shows passes through here, so that a translation can
// be looked up by the text's English original. Without one, the original
// comes back unchanged.
#pragma once

#include <QString>

#include "flow/texts.h"

namespace ui {

QString UiText(const char* context, const QString& english);
// Looks the text up by its context and source, then fills %1, %2 ...
QString UiText(const flow::Text& text);

} // namespace ui
