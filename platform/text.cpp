/*
 * Converts between narrow locale text and QString through iconv; the Iconv wrapper owns one
 * conversion descriptor and feeds it through a fixed buffer. Conversions go to or from UTF-16 in
 * host byte order, so the converted bytes can be read as QChar directly. Undecodable input is
 * replaced one unit at a time, and conversion resumes after it.
 */
#include "platform/text.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QSysInfo>

#include "res/string_table.h"

namespace platform {
namespace {

const char* HostUtf16()
{
    return QSysInfo::ByteOrder == QSysInfo::LittleEndian ? "UTF-16LE" : "UTF-16BE";
}

class Iconv
{
public:
    Iconv(const char* to, const char* from) : m_cd(iconv_open(to, from)) {}
    ~Iconv()
    {
        if (Valid())
            iconv_close(m_cd);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;

    bool Valid() const { return m_cd != reinterpret_cast<iconv_t>(-1); }

    // Converts as much as it can; returns false at a sequence it cannot take,
    // leaving `in` on it.
    bool Convert(const char*& in, size_t& inLeft, std::string& out)
    {
        while (inLeft > 0) {
            char buffer[256];
            char* outPtr = buffer;
            size_t outLeft = sizeof buffer;
            char* inPtr = const_cast<char*>(in);
            const size_t rc = iconv(m_cd, &inPtr, &inLeft, &outPtr, &outLeft);
            // errno is saved at once, before the append below can change it.
            const int error = errno;
            in = inPtr;
            out.append(buffer, sizeof buffer - outLeft);
            if (rc != static_cast<size_t>(-1))
                continue;
            // E2BIG only means the buffer filled, and the loop drains it again; EILSEQ or an
            // incomplete tail (EINVAL) stops here.
            if (error != E2BIG)
                return false;
        }
        return true;
    }

    // Writes any shift sequence that returns the output to its initial state.
    void Flush(std::string& out)
    {
        char buffer[32];
        char* outPtr = buffer;
        size_t outLeft = sizeof buffer;
        iconv(m_cd, nullptr, nullptr, &outPtr, &outLeft);
        out.append(buffer, sizeof buffer - outLeft);
    }

private:
    iconv_t m_cd;
};

} // namespace

QString NarrowToWide(std::string_view text)
{
    return NarrowToWide(text, nl_langinfo(CODESET));
}

QString NarrowToWide(std::string_view text, const char* codeset)
{
    text = text.substr(0, text.find('\0'));
    Iconv cd(HostUtf16(), codeset);
    if (!cd.Valid())
        return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));

    std::string utf16;
    const char* in = text.data();
    size_t inLeft = text.size();
    while (!cd.Convert(in, inLeft, utf16)) {
        static constexpr char16_t kReplacement = u'\xFFFD';
        utf16.append(reinterpret_cast<const char*>(&kReplacement), sizeof kReplacement);
        ++in;
        // One U+FFFD replaces each rejected byte: UTF-8 "a\xFFb" gives "a", U+FFFD, "b".
        --inLeft;
    }
    return QString(reinterpret_cast<const QChar*>(utf16.data()),
                   static_cast<qsizetype>(utf16.size() / sizeof(char16_t)));
}

std::string WideToNarrow(const QString& text)
{
    // //TRANSLIT asks iconv for close substitutes before the '?' fallback below.
    const std::string to = std::string(nl_langinfo(CODESET)) + "//TRANSLIT";
    Iconv cd(to.c_str(), HostUtf16());
    if (!cd.Valid())
        return {};

    std::string narrow;
    const char* in = reinterpret_cast<const char*>(text.utf16());
    size_t inLeft = static_cast<size_t>(text.size()) * sizeof(char16_t);
    while (!cd.Convert(in, inLeft, narrow)) {
        // A lone surrogate or a character beyond transliteration: the default character.
        narrow.push_back('?');
        in += sizeof(char16_t);
        inLeft -= inLeft < sizeof(char16_t) ? inLeft : sizeof(char16_t);
    }
    cd.Flush(narrow);
    // A U+0000 in the QString converts to a zero byte, and the result ends there.
    return narrow.substr(0, narrow.find('\0'));
}

QString ExecutableBaseName()
{
    static const QString name = [] {
        char path[PATH_MAX];
        // readlink adds no terminator, so only `length` bytes are used; the name is computed once
        // and cached.
        const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
        if (length <= 0)
            return QStringLiteral("korvan-lumora");
        std::string_view file(path, static_cast<size_t>(length));
        if (const size_t slash = file.rfind('/'); slash != std::string_view::npos)
            file.remove_prefix(slash + 1);
        // dot > 0 keeps a name whose only dot is its first character; only the last extension
        // goes, so "/opt/a.b.c" gives "a.b".
        if (const size_t dot = file.rfind('.'); dot != std::string_view::npos && dot > 0)
            file = file.substr(0, dot);
        return QFile::decodeName(QByteArray(file.data(), static_cast<qsizetype>(file.size())));
    }();
    return name;
}

QString LoadString(unsigned id)
{
    const char* text = res::FindString(id);
    // The table's text serves both as the translation key, under the context "Strings", and as the
    // English result when no translation exists.
    return text != nullptr ? QCoreApplication::translate("Strings", text) : QString();
}

} // namespace platform
