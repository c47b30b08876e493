// Both steps driven by a front end that records what it is asked, against the
// emulated token and the reference unlock service.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flow/steps.h"
#include "service/channel.h"
#include "service/settings.h"
#include "support/refservice_harness.h"
#include "testbed/pin_hash.h"
#include "token/module_binding.h"
#include "trace/trace.h"

namespace {

// Sixteen characters: eight of serial and eight trailing spaces. The expected "serial" line and
// the outbox lookup both use this padded form, so trimming it would break both comparisons.
const std::string kSerial = "DEMO0001        ";

// Gives the text of each activity for the recorded progress lines. The "?" fallback keeps a value
// outside the switch comparable instead of leaving the function without a return.
const char* Name(flow::Activity activity)
{
    switch (activity) {
    case flow::Activity::FindingToken:
        return "finding token";
    case flow::Activity::ReadingCertificate:
        return "reading certificate";
    case flow::Activity::Resolving:
        return "resolving";
    case flow::Activity::Connecting:
        return "connecting";
    case flow::Activity::Securing:
        return "securing";
    case flow::Activity::Sending:
        return "sending";
    case flow::Activity::WaitingReply:
        return "waiting reply";
    case flow::Activity::TalkingToToken:
        return "token";
    case flow::Activity::SettingPin:
        return "setting PIN";
    case flow::Activity::Reporting:
        return "reporting";
    }
    return "?";
}

// Records each call as one line; a progress line only when the activity
// changes, since how often the seconds tick depends on the machine.
class Recorder : public flow::FrontEnd
{
public:
    // The number is appended only for Arg::Number, so the same id records as "message 119" or as
    // "message 119 <number>" depending on the message.
    void ShowMessage(const flow::Message& message) override
    {
        calls.push_back("message " + std::to_string(message.id) +
                        (message.arg == flow::Message::Arg::Number
                             ? " " + std::to_string(message.number)
                             : ""));
    }
    void ShowSerial(const std::string& serial) override { calls.push_back("serial " + serial); }
    void ShowReply(const std::string& text) override { calls.push_back("reply " + text); }
    // Hands back the preset code unchanged; a test that sets no code gets an empty text with
    // length 0.
    void ReadServiceCode(std::string& out, std::size_t& length) override
    {
        calls.push_back("code");
        out = code;
        length = code.size();
    }
    // A false return is how a test plays a user who cancels the PIN prompt: leaving `pin` empty
    // gives false.
    bool AskNewPin(std::string& out) override
    {
        calls.push_back("pin");
        out = pin;
        return !pin.empty();
    }
    // Only the last recorded call is compared, so an activity that comes back after another call
    // is recorded again, as "progress token" is twice during an unlock.
    void ShowProgress(flow::Activity activity, int) override
    {
        const std::string line = std::string("progress ") + Name(activity);
        if (calls.empty() || calls.back() != line)
            calls.push_back(line);
    }

    std::string code;
    std::string pin;
    // Every front-end call in the order the step made it; the tests compare the whole list or its
    // last entry.
    std::vector<std::string> calls;
};

class FlowSteps : public ::testing::Test
{
protected:
    // The order matters: the settings come from the demo client configuration, the endpoint is
    // cleared before the service starts on port 8090, and the emulator state variable is set
    // before the token module is bound so the emulator uses this test's state file. A failed
    // ASSERT ends SetUp and gtest skips the test body.
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(make_demo(m_dir.path() + "/demo", m_demo, error)) << error;
        lumora_settings settings;
        ASSERT_EQ(load_settings(m_demo.client_conf, settings, error), 0) << error;
        set_service_config(settings.service);
        set_trace_file(m_dir.path() + "/trace.log");
        clear_service_endpoint();
        ASSERT_TRUE(m_service.start(m_demo.service_conf, error, 30, {}, 8090)) << error;
        ASSERT_EQ(m_service.port(), 8090);
        const std::string state = m_demo.dir + "/token.state";
        ASSERT_EQ(setenv("LUMORA_EMULATOR_STATE", state.c_str(), 1), 0);
        ASSERT_EQ(BindTokenModule(m_token, LUMORA_EMULATOR_PATH), 0u);
    }

    // Undoes every process-wide setting SetUp made: the module binding, the environment variable,
    // the endpoint, the service configuration and the trace file. The next test therefore starts
    // from defaults.
    void TearDown() override
    {
        ReleaseTokenModule(m_token);
        unsetenv("LUMORA_EMULATOR_STATE");
        clear_service_endpoint();
        set_service_config(service_config{});
        set_trace_file(std::string());
    }

    // The emulator's state file, searched as text for the stored PIN hash and the blocked flag.
    std::string TokenState() const { return read_file(m_demo.dir + "/token.state"); }

    temp_dir m_dir;
    demo_files m_demo;
    service_process m_service;
    TokenContext m_token;
};

// One Steps object runs both steps on the same token. Registration leaves the issued service code
// in the demo outbox, and code_from_outbox reads it back for kSerial to feed the unlock.
TEST_F(FlowSteps, RegistrationThenUnlockAskTheFrontEndInOrder)
{
    flow::Steps steps(m_token);
    Recorder registering;
    const flow::Outcome registered = steps.Register(registering);

    EXPECT_EQ(registered.end, flow::End::Registered);
    EXPECT_EQ(registered.result, 0);
    EXPECT_TRUE(registered.registeredThisRun);
    EXPECT_EQ(registered.serial, kSerial);
    EXPECT_EQ(registering.calls,
              (std::vector<std::string>{"progress finding token", "serial " + kSerial,
                                        "progress reading certificate", "progress resolving",
                                        "progress connecting", "progress securing",
                                        "progress sending", "progress waiting reply",
                                        "reply SN\xA1\xA2"
                                        "Cert Transmit Success"}));

    Recorder unlocking;
    unlocking.code = code_from_outbox(m_demo.dir + "/outbox.log", kSerial);
    ASSERT_EQ(unlocking.code.size(), 6u);
    unlocking.pin = "4711-new";
    const flow::Outcome unlocked = steps.Unlock(unlocking);

    EXPECT_EQ(unlocked.end, flow::End::Unlocked);
    EXPECT_EQ(unlocked.message, 119u);
    // A zero session handle after a successful unlock shows the step closed its token session. The
    // cancel test expects it to stay open.
    EXPECT_EQ(m_token.m_hSession, 0u);
    EXPECT_EQ(
        unlocking.calls,
        (std::vector<std::string>{
            "progress finding token", "progress token", "code", "progress connecting",
            "progress securing", "progress sending", "progress waiting reply",
            "reply APDU Receive Success", "progress token", "reply APDU Transmit  Success", "pin",
            "progress setting PIN", "message 119", "reply Unlock Success", "progress reporting"}));
    // The new PIN is checked through the SHA-256 hex the emulator stores, not by logging in with
    // it.
    EXPECT_NE(TokenState().find("user_pin_sha256 = " + pin_sha256_hex("4711-new")),
              std::string::npos);
}

// Without a registration the unlock fails right after the code is read. The result is 13 and the
// wait ends with no_endpoint, so there is no connecting progress line. Describe turns that outcome
// into the advice sentence checked below.
TEST_F(FlowSteps, UnlockBeforeRegistrationTellsStepOneWasNotDone)
{
    flow::Steps steps(m_token);
    Recorder unlocking;
    unlocking.code = "ABCDEF";
    const flow::Outcome outcome = steps.Unlock(unlocking);

    EXPECT_EQ(outcome.end, flow::End::ExchangeFailed);
    EXPECT_EQ(outcome.result, 13);
    EXPECT_EQ(outcome.waitEnd, wait_end::no_endpoint);
    EXPECT_FALSE(outcome.registeredThisRun);
    EXPECT_EQ(unlocking.calls, (std::vector<std::string>{"progress finding token", "progress token",
                                                         "code", "reply Fail, Error Code :13"}));
    const flow::Sentence sentence = flow::Describe(outcome, {});
    EXPECT_STREQ(sentence.next.source, "Press Generate Challenge Code first, then Unlock.");
}

// An empty PIN cancels at the prompt. The token stays blocked and the session stays open, and
// "pin" is the last call the front end sees.
TEST_F(FlowSteps, CancelledPinChangesNothingAndKeepsTheSession)
{
    flow::Steps steps(m_token);
    Recorder registering;
    ASSERT_EQ(steps.Register(registering).end, flow::End::Registered);

    Recorder unlocking;
    unlocking.code = code_from_outbox(m_demo.dir + "/outbox.log", kSerial);
    const flow::Outcome outcome = steps.Unlock(unlocking);

    EXPECT_EQ(outcome.end, flow::End::PinCancelled);
    EXPECT_NE(m_token.m_hSession, 0u);
    ASSERT_FALSE(unlocking.calls.empty());
    EXPECT_EQ(unlocking.calls.back(), "pin");
    EXPECT_NE(TokenState().find("user_pin_blocked = true"), std::string::npos);
}

// Five characters where six are expected. Message 114 follows "code" directly, with no connecting
// or sending progress, so the service is never contacted.
TEST_F(FlowSteps, ServiceCodeOfWrongLengthIsRefusedBeforeAnythingIsSent)
{
    flow::Steps steps(m_token);
    Recorder registering;
    ASSERT_EQ(steps.Register(registering).end, flow::End::Registered);

    Recorder unlocking;
    unlocking.code = "ABCDE";
    const flow::Outcome outcome = steps.Unlock(unlocking);

    EXPECT_EQ(outcome.end, flow::End::NoServiceCode);
    EXPECT_EQ(unlocking.calls, (std::vector<std::string>{"progress finding token", "progress token",
                                                         "code", "message 114"}));
}

} // namespace
