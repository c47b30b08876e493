/*
 * Turns the gettext locale variables into an ordered list of language names and installs the first
 * translation pair that loads. The translators live in a function-static holder, because
 * QCoreApplication keeps only pointers to installed translators; each InstallTranslations call
 * first removes and frees the previous pair.
 */
#include "platform/language.h"

#include <cstdlib>
#include <memory>

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace platform {
namespace {

// Built into the program (i18n/CMakeLists.txt).
const QString kProgramTranslations = QStringLiteral(":/korvan-lumora/i18n");

QString Variable(const EnvironmentReader& environment, const char* name)
{
    const char* value = environment(name);
    return value != nullptr ? QString::fromLocal8Bit(value) : QString();
}

// "de_DE.UTF-8@euro" -> "de_DE".
QString LanguageOf(QString locale)
{
    // The modifier is cut before the character set: "de_DE.UTF-8@euro" becomes "de_DE.UTF-8", then
    // "de_DE".
    locale.truncate(locale.indexOf(u'@') < 0 ? locale.size() : locale.indexOf(u'@'));
    locale.truncate(locale.indexOf(u'.') < 0 ? locale.size() : locale.indexOf(u'.'));
    return locale;
}

bool IsOriginal(const QString& language)
{
    return language == u"C" || language == u"POSIX" || language == u"en" ||
           language.startsWith(u"en_");
}

struct Installed
{
    std::unique_ptr<QTranslator> program;
    std::unique_ptr<QTranslator> qt;
};

Installed& Current()
{
    static Installed installed;
    return installed;
}

void RemoveInstalled()
{
    Installed& installed = Current();
    for (auto* translator : {&installed.program, &installed.qt}) {
        // The translator is removed from the application before it is freed, so the application
        // never holds a freed pointer.
        if (*translator != nullptr)
            QCoreApplication::removeTranslator(translator->get());
        translator->reset();
    }
}

} // namespace

QStringList MessageLanguages(const EnvironmentReader& environment)
{
    QString locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = Variable(environment, name);
        if (!locale.isEmpty())
            break;
    }
    // LANGUAGE is read only after this test, so LANG=C with LANGUAGE=de still yields an empty
    // list.
    if (locale.isEmpty() || locale == u"C" || locale == u"POSIX")
        return {};

    QStringList wanted;
    const QString list = Variable(environment, "LANGUAGE");
    for (const QString& entry : list.split(u':', Qt::SkipEmptyParts))
        wanted << LanguageOf(entry);
    if (wanted.isEmpty())
        wanted << LanguageOf(locale);
    // Drops entries that were only a character set or a modifier, such as ".UTF-8".
    wanted.removeAll(QString());
    return wanted;
}

QString InstallTranslations(const EnvironmentReader& environment)
{
    RemoveInstalled();
    for (QString language : MessageLanguages(environment)) {
        // English ends the search instead of being skipped: LANGUAGE=en:de keeps English even when
        // a German file exists.
        if (IsOriginal(language))
            return {};
        // A bare "zh" means the simplified script, as on most desktops.
        if (language == u"zh")
            language = QStringLiteral("zh_CN");
        // A language without the program's own translation file is skipped entirely, even if Qt
        // has one for it.
        auto program = std::make_unique<QTranslator>();
        // load() falls back from "de_DE" to "de" by itself.
        if (!program->load(QStringLiteral("korvan-lumora_") + language, kProgramTranslations))
            continue;
        Installed& installed = Current();
        installed.program = std::move(program);
        QCoreApplication::installTranslator(installed.program.get());
        // Qt's own texts (standard buttons): absent files leave them English.
        auto qt = std::make_unique<QTranslator>();
        if (qt->load(QStringLiteral("qtbase_") + language,
                     QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
            installed.qt = std::move(qt);
            QCoreApplication::installTranslator(installed.qt.get());
        }
        // Returns the name after the zh mapping, so "zh" comes back as "zh_CN".
        return language;
    }
    return {};
}

QString InstallTranslations()
{
    return InstallTranslations([](const char* name) { return std::getenv(name); });
}

} // namespace platform
