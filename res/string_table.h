// The program's own texts, looked up by number.
#pragma once

namespace res {

// The UTF-8 text of string `id`, or nullptr when the table has no such string.
const char* FindString(unsigned id);

} // namespace res
