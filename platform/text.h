// Text conversions through the locale's character set, and the program's own name.
#pragma once

#include <string>
#include <string_view>

#include <QString>

namespace platform {

// Narrow text (token data, protocol strings) to window text, in the locale's
// character set. Ends at the first zero byte; bytes the character set does not
// accept show as U+FFFD.
QString NarrowToWide(std::string_view text);
// The same from the named character set (an iconv name such as "GB18030"),
// whatever the locale's is.
QString NarrowToWide(std::string_view text, const char* codeset);

// Window text to narrow text in the locale's character set. Characters the set
// lacks become a close substitute or '?'. The result ends before the first zero
// byte; it is empty when no conversion to that set exists.
std::string WideToNarrow(const QString& text);

// The running executable's file name without folder and extension.
QString ExecutableBaseName();

// The program's string `id` in the user's language (empty when there is none).
QString LoadString(unsigned id);

} // namespace platform
