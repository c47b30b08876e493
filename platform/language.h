// Which language the windows speak: the user's message locale, read from the
// environment the way gettext reads it, and the translations installed for it.
#pragma once

#include <functional>

#include <QString>
#include <QStringList>

namespace platform {

// Reads one environment variable; null when it is unset.
using EnvironmentReader = std::function<const char*(const char*)>;

// The languages the user asked for, most wanted first, as locale names without
// character set or modifier ("de_DE", "zh_CN", "de"). LANGUAGE lists them unless
// the message locale (LC_ALL, else LC_MESSAGES, else LANG) is unset, "C" or
// "POSIX": then the texts stay English and the list is empty.
QStringList MessageLanguages(const EnvironmentReader& environment);

// Installs the program's and Qt's translations for the first wanted language
// that has one, replacing those installed before. Returns that language, or
// an empty string when every text stays the original English.
QString InstallTranslations(const EnvironmentReader& environment);
QString InstallTranslations();

} // namespace platform
