// Asking for the new user PIN without a window: twice on the terminal with
// echo off, or once from a file descriptor a script hands over. The rules are
// the PIN dialog's: 4 to 16 characters, both entries equal.
#pragma once

#include <string>

#include "cli/secret_text.h"

namespace cli {

inline constexpr std::size_t kMinPinChars = 4;
inline constexpr std::size_t kMaxPinChars = 16;

enum class PinEntry {
    Ok,
    Refused,     // the entries broke the rules every time, or the descriptor's PIN did
    Ended,       // end of input (Ctrl+D) before a PIN was confirmed
    Interrupted, // a signal (Ctrl+C) ended the wait
    NoTerminal,  // no terminal to ask on
    ReadFailed,  // the descriptor could not be read
};

// Characters of `text` as the dialog counts them (one per UTF-8 sequence).
std::size_t PinCharacters(const std::string& text);

// Empty when `pin` keeps the rules, else the reason in words.
std::string CheckPinRules(const SecretText& pin);

// Reads one PIN from `fd`: everything up to the first line feed or the end
// (a carriage return before the line feed is dropped). `why` tells what is
// wrong with it on Refused.
PinEntry ReadPinFromFd(int fd, SecretText& pin, std::string& why);

// Whether there is a terminal to ask on.
bool HaveTerminal();

// Asks on /dev/tty (or on standard input when that is a terminal) for the PIN
// and its confirmation, up to `rounds` times, writing prompts and refusals to
// the terminal. The terminal's mode is restored on every way out.
PinEntry AskNewPinOnTerminal(SecretText& pin, int rounds = 3);

// Asks on the terminal for a line with echo on (the service code); `prompt`
// goes to the terminal too.
PinEntry AskLineOnTerminal(const char* prompt, SecretText& line);

} // namespace cli
