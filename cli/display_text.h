// Token and reply texts come in the locale's character set and may hold bytes
// it cannot decode; what we print and put in JSON is always valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// `text` up to its first zero byte, from the character set `charset` (an
// iconv name) to UTF-8; each byte that cannot be converted becomes U+FFFD.
std::string ToUtf8(std::string_view text, const char* charset);

// The same from the locale's character set.
std::string LocaleToUtf8(std::string_view text);

// A reply text of the steps. They were written in GB18030 (the success text's
// two bytes after "SN" are its ideographic comma), so they are read in that
// set whatever the locale's is, as the window does.
std::string ReplyToUtf8(std::string_view text);

} // namespace cli
