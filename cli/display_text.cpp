/*
 * Converts text to UTF-8 with iconv, through a 256-byte buffer at a time, replacing each byte that
 * cannot be converted; the two wrappers only choose the source character set.
 */
#include "cli/display_text.h"

#include <cerrno>
#include <iconv.h>
#include <langinfo.h>

namespace cli {

std::string ToUtf8(std::string_view text, const char* charset)
{
    // Everything from the first zero byte on is dropped before conversion.
    text = text.substr(0, text.find('\0'));
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    iconv_t cd = iconv_open("UTF-8", charset);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // Without a converter only ASCII is sure to mean what it says.
        for (char c : text)
            out += static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : kReplacement;
        return out;
    }
    const char* in = text.data();
    std::size_t inLeft = text.size();
    while (inLeft > 0) {
        char buffer[256];
        char* outPtr = buffer;
        std::size_t outLeft = sizeof buffer;
        char* inPtr = const_cast<char*>(in);
        const std::size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
        const int error = errno;
        in = inPtr;
        out.append(buffer, sizeof buffer - outLeft);
        // E2BIG only means the buffer filled; what fit has been appended and the loop converts the
        // rest.
        if (rc != static_cast<std::size_t>(-1) || error == E2BIG)
            continue;
        // An undecodable or cut-off sequence: one replacement per byte, then on.
        out += kReplacement;
        // Skips the offending byte and resets the converter's shift state, so the next byte starts
        // fresh.
        ++in;
        --inLeft;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    iconv_close(cd);
    return out;
}

std::string LocaleToUtf8(std::string_view text)
{
    return ToUtf8(text, nl_langinfo(CODESET));
}

std::string ReplyToUtf8(std::string_view text)
{
    return ToUtf8(text, "GB18030");
}

} // namespace cli
