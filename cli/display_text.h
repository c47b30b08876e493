// Token and reply texts come in the locale's character set and may hold bytes
// it cannot decode; what we print and put in JSON is always valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// `text` up to its first zero byte, from the locale's character set to UTF-8;
// each byte that cannot be converted becomes U+FFFD.
std::string LocaleToUtf8(std::string_view text);

} // namespace cli
