// The sentence after a step: which outcome tells what, and what it names.
#include <string>

#include <gtest/gtest.h>

#include "flow/outcome.h"

namespace {

using flow::End;
using flow::Step;

// One row gives the inputs copied into a flow::Outcome, the two sentence templates Describe must
// pick, and optionally a piece of the filled text. Rows that share templates but differ in step,
// result or wait end show which inputs still lead to the same sentence.
struct SentenceCase
{
    const char* name;
    Step step;
    End end;
    // The step's numeric result. FlowServiceErrorNumber below shows how some of these map to the
    // service's error numbers: 15 gives 1, 17 gives 3 and 100 gives 500.
    int result;
    wait_end waitEnd;
    bool registered;
    unsigned message;
    // Compared as the template with its %1 placeholder, before any filling.
    const char* happened; // the English source
    const char* next;
    // Searched for in the filled "happened" and "next" joined by one blank, so the piece may span
    // both sentences.
    const char* filled; // expected in the filled text of either part; nullptr: none
};

// gtest prints a row through this overload, so failure messages and parameter listings show only
// its name.
void PrintTo(const SentenceCase& c, std::ostream* out)
{
    *out << c.name;
}

class FlowSentence : public ::testing::TestWithParam<SentenceCase>
{
};

TEST_P(FlowSentence, TellsWhatHappenedAndWhatToDoNext)
{
    const SentenceCase& c = GetParam();
    // Only step, end, result, waitEnd, registeredThisRun and message vary by row. The serial,
    // tokenResult and settings are the same for every case.
    flow::Outcome outcome;
    outcome.step = c.step;
    outcome.end = c.end;
    outcome.result = c.result;
    outcome.waitEnd = c.waitEnd;
    outcome.registeredThisRun = c.registered;
    outcome.message = c.message;
    // The serial keeps its trailing blanks. The Registered row expects them in the filled text,
    // right before the ';'.
    outcome.serial = "DEMO0001        ";
    outcome.tokenResult = 0xA2;
    flow::SentenceSettings settings;
    settings.host = "unlock.example.org";
    settings.traceFile = "/home/u/.local/state/korvan-lumora/.varnotrace.log";
    settings.settingsFile = "/etc/xdg/korvan-lumora/korvan-lumora.conf";
    // Only error number 3 has a site text. RefusedWithSiteText (result 17) expects "%1" as its
    // whole next sentence, filled with this text. RefusedWithoutSiteText (number 1) falls back to
    // asking the help desk.
    settings.serviceErrors[3] = "The service code is wrong. Check it with the help desk.";

    const flow::Sentence sentence = flow::Describe(outcome, settings);
    // EXPECT_STREQ compares the characters, so an equal string stored elsewhere would also pass.
    EXPECT_STREQ(sentence.happened.source, c.happened);
    EXPECT_STREQ(sentence.next.source, c.next);
    if (c.filled != nullptr) {
        // happened and next are each filled with their own arguments, then joined by one blank.
        // That blank is what lets "number 3). The service code..." match across the two sentences.
        const std::string text = flow::Fill(sentence.happened.source, sentence.happened.args) +
                                 " " + flow::Fill(sentence.next.source, sentence.next.args);
        EXPECT_NE(text.find(c.filled), std::string::npos) << text;
    }
}

// Short name for the rows where no network wait ended the step.
constexpr wait_end kNone = wait_end::none;

// clang-format off
const SentenceCase kCases[] = {
    {"Registered", Step::Register, End::Registered, 0, kNone, true, 0,
     "The token is registered.",
     "Give the help desk the serial number %1; they give you a six-character service code for "
     "step 2.", "serial number DEMO0001        ;"},
    {"UnlockWithoutRegistration", Step::Unlock, End::ExchangeFailed, 13, wait_end::no_endpoint,
     false, 0, "Step 1 was not done since the program started.",
     "Press Generate Challenge Code first, then Unlock.", nullptr},
    // Registered, but the service has gone away since.
    {"UnlockServiceRefusesConnection", Step::Unlock, End::ExchangeFailed, 13, wait_end::refused,
     true, 0, "The unlock service at %1 cannot be reached.",
     "Check the network connection and the host setting.", "unlock.example.org"},
    {"RegisterServiceDown", Step::Register, End::ExchangeFailed, 13, wait_end::refused, true, 0,
     "The unlock service at %1 cannot be reached.",
     "Check the network connection and the host setting.", nullptr},
    {"NoSocket", Step::Register, End::ExchangeFailed, 12, kNone, true, 0,
     "The unlock service at %1 cannot be reached.",
     "Check the network connection and the host setting.", nullptr},
    {"HostNotFound", Step::Register, End::HostNotFound, 0, wait_end::name_not_found, false, 132,
     "The unlock service at %1 cannot be reached.",
     "Check the network connection and the host setting.", "unlock.example.org"},
    {"HandshakeTimedOut", Step::Unlock, End::ExchangeFailed, 8, wait_end::time_limit, true, 0,
     "The unlock service did not answer in time.",
     "Try again later; the help desk can check the service.", nullptr},
    {"ReplyTimedOut", Step::Unlock, End::ExchangeFailed, -1, wait_end::time_limit, true, 0,
     "The unlock service did not answer in time.",
     "Try again later; the help desk can check the service.", nullptr},
    {"PartialReplyTimedOut", Step::Register, End::ExchangeFailed, 20, wait_end::time_limit, true,
     0, "The unlock service did not answer in time.",
     "Try again later; the help desk can check the service.", nullptr},
    {"NotVerified", Step::Register, End::ExchangeFailed, 8, wait_end::tls_failed, true, 0,
     "The unlock service's identity could not be verified, or it speaks no TLS version this "
     "tool accepts.", "Tell the help desk; the details are in the trace file %1.",
     ".varnotrace.log"},
    {"BrokeOff", Step::Unlock, End::ExchangeFailed, -1, wait_end::peer_closed, true, 0,
     "The connection to the unlock service broke off.", "Try again.", nullptr},
    {"UnreadableReply", Step::Unlock, End::ExchangeFailed, 20, kNone, true, 0,
     "The unlock service's reply could not be understood.", "Tell the help desk.", nullptr},
    {"UnknownReplyKind", Step::Register, End::ExchangeFailed, 14, kNone, true, 0,
     "The unlock service's reply could not be understood.", "Tell the help desk.", nullptr},
    // errorcode 3 has a site text; 1 has none.
    {"RefusedWithSiteText", Step::Unlock, End::ExchangeFailed, 17, kNone, true, 0,
     "The unlock service refused the request (its error number %1).", "%1",
     "number 3). The service code is wrong. Check it with the help desk."},
    {"RefusedWithoutSiteText", Step::Unlock, End::ExchangeFailed, 15, kNone, true, 0,
     "The unlock service refused the request (its error number %1).",
     "Ask the help desk what to do.", "number 1)"},
    {"Refused500", Step::Register, End::ExchangeFailed, 100, kNone, true, 0,
     "The unlock service refused the request (its error number %1).",
     "Ask the help desk what to do.", "number 500)"},
    {"RefusedUnknownNumber", Step::Register, End::ExchangeFailed, 200, kNone, true, 0,
     "The unlock service refused the request with an error number this tool does not know.",
     "Ask the help desk what to do.", nullptr},
    {"Cancelled", Step::Unlock, End::ExchangeFailed, -1, wait_end::cancelled, true, 0,
     "Cancelled: the unlock service was not waited for. The token is unchanged.",
     "Press the button again when you are ready.", nullptr},
    {"RelayRefused", Step::Unlock, End::RelayFailed, 0, kNone, true, 0,
     "The token did not take the unlock command.",
     "Unplug the token, plug it in again and press Unlock again.", nullptr},
    {"TriesExhaustedThenPinCancelled", Step::Unlock, End::PinCancelled, 0, kNone, true, 134,
     "The token did not take the unlock command; nothing was changed.",
     "Unplug the token, plug it in again and press Unlock again.", nullptr},
    {"PinCancelled", Step::Unlock, End::PinCancelled, 0, kNone, true, 0,
     "Nothing was changed; the token is still blocked.", "Press Unlock again to choose a PIN.",
     nullptr},
    {"PinRefused", Step::Unlock, End::UnlockFailed, 0, kNone, true, 118,
     "The token refused the new PIN (%1).",
     "Ask the help desk for a new service code and unlock again.",
     "the PIN is too short or too long for the token"},
    {"Unlocked", Step::Unlock, End::Unlocked, 0, kNone, true, 119,
     "The token's user PIN is now the new PIN.", "The token can be used again.", nullptr},
    {"NoToken", Step::Register, End::NoToken, 0, kNone, false, 110, "No token was found.",
     "Plug in the token and press the button again.", nullptr},
    {"SeveralTokens", Step::Unlock, End::NoToken, 0, kNone, true, 129,
     "More than one token is plugged in.",
     "Unplug all but the blocked token and press the button again.", nullptr},
    {"NoCertificate", Step::Register, End::NoCertificate, 0, kNone, false, 130,
     "The token holds no certificate.",
     "Have a certificate put on the token first; the help desk can do it.", nullptr},
    {"NotConfigured", Step::Register, End::NotConfigured, 0, kNone, false, 136,
     "The unlock service is not configured.", "Set it in the settings file %1.",
     "/etc/xdg/korvan-lumora/korvan-lumora.conf"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Flow, FlowSentence, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Fill replaces placeholders in a single pass over the template. The "%2" that arrives inside the
// argument "a%2" is not replaced again, so "%1 and %2" with {"a%2", "b"} gives "a%2 and b".
TEST(FlowFill, ArgumentsAreNotFilledAgain)
{
    EXPECT_EQ(flow::Fill("%1 and %2", {"a%2", "b"}), "a%2 and b");
    // A '%' that is not followed by a placeholder number, and a %3 with only one argument, are
    // both left unchanged.
    EXPECT_EQ(flow::Fill("100% and %3", {"x"}), "100% and %3");
}

TEST(FlowServiceErrorNumber, UndoesTheResultMapping)
{
    // Results 15, 19, 22 and 31 give 1, 5, 6 and 15. Result 100 gives 500 and 200 gives 0, which
    // matches the Refused500 and RefusedUnknownNumber rows. Results 13, 20, 21 and 0 are not
    // service refusals and give -1.
    const std::pair<int, int> cases[] = {{15, 1},  {19, 5},  {22, 6},  {31, 15}, {100, 500},
                                         {200, 0}, {13, -1}, {20, -1}, {21, -1}, {0, -1}};
    for (const auto& [result, number] : cases)
        EXPECT_EQ(flow::ServiceErrorNumber(result), number) << result;
}

} // namespace
