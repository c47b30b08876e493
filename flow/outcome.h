// How a step ended, and the plain sentence that tells the user what happened
// and what to do next.
#pragma once

#include <map>
#include <string>

#include "flow/front_end.h"
#include "flow/texts.h"
#include "service/exchange_control.h"

namespace flow {

enum class Step { Register, Unlock };

enum class End {
    NoToken,        // discovery failed; `message` is its warning (0: none shown)
    NoCertificate,  // message 130
    NotConfigured,  // message 136: the service settings cannot be used
    HostNotFound,   // message 132
    Registered,     // the service took serial and certificate
    ExchangeFailed, // an exchange gave `result`
    TokenRefused,   // C_OpenSession, X_GetChallenge or X_GetSessionKeys gave `tokenResult`
    NoServiceCode,  // message 114
    RelayFailed,    // X_TransmitApdu gave `tokenResult`
    PinCancelled,   // the user did not confirm a new PIN
    UnlockFailed,   // message 118 with `tokenResult`
    Unlocked,       // message 119
};

struct Outcome
{
    Step step = Step::Register;
    End end = End::NoToken;
    int result = 0;       // the exchange's result number, 0 when none failed
    unsigned message = 0; // the last message shown, 0 when none
    unsigned long tokenResult = 0;
    wait_end waitEnd = wait_end::none; // why the failed exchange or look-up ended
    bool triesExhausted = false;       // the token asked for the command three times
    bool registeredThisRun = false;    // a registration kept the service endpoint
    std::string serial;                // the serial shown, if any
};

// The service's own "errorcode" number behind a result, or -1 when the result
// is not a refusal by the service, or 0 when the number is one this tool does
// not know (result 200).
int ServiceErrorNumber(int result);

// What the sentence may name from the settings.
struct SentenceSettings
{
    std::string host;
    std::string traceFile;
    std::string settingsFile;
    // A site's own explanation of a service "errorcode", by its number.
    std::map<int, std::string> serviceErrors;
};

// What happened, then what to do next.
struct Sentence
{
    Text happened;
    Text next;
};

Sentence Describe(const Outcome& outcome, const SentenceSettings& settings);

// The status line while `activity` goes on.
Text ProgressText(Activity activity, int seconds);

// The token's result in words where Cryptoki names it, else its number.
std::string TokenResultWords(unsigned long result);

} // namespace flow
