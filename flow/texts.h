// Marks English texts for translation without needing Qt: lupdate finds the
// marker, and a front end looks each text up by its context and English source.
#pragma once

#include <string>
#include <vector>

#ifndef QT_TRANSLATE_NOOP
#define QT_TRANSLATE_NOOP(context, text) text
#endif

namespace flow {

// An English text with %1, %2 ... placeholders and what fills them. `context`
// and `source` are what a translation is looked up by.
struct Text
{
    const char* context = "";
    const char* source = ""; // empty: nothing to say
    std::vector<std::string> args;

    bool empty() const { return source == nullptr || source[0] == '\0'; }
};

// The text with its placeholders filled, untranslated (what a front end
// without translations shows).
std::string Fill(const std::string& pattern, const std::vector<std::string>& args);

} // namespace flow
