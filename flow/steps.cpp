#include "flow/steps.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include <openssl/crypto.h>

#include "service/exchange_control.h"
#include "service/exchanges.h"
#include "service/settings.h"
#include "token/token_discovery.h"

namespace flow {
namespace {

constexpr unsigned kMsgInputServiceCode = 114;
constexpr unsigned kMsgUnlockFailed = 118;
constexpr unsigned kMsgUnlockSuccess = 119;
constexpr unsigned kMsgNoCertificate = 130;
constexpr unsigned kMsgCannotConnect = 132;
constexpr unsigned kMsgConnectionError = 134;
constexpr unsigned kMsgServiceNotConfigured = 136;

// Narrow text, shown through the locale's character set like every token text.
constexpr char kCertTransmitSuccess[] = "SN\xA1\xA2"
                                        "Cert Transmit Success";

constexpr int kRelayTries = 3;
constexpr std::size_t kServiceCodeChars = 6;
constexpr int kUnlockCommandBytes = 100;
constexpr int kTokenResponseBytes = 100;

void Wipe(std::string& text)
{
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

std::string FailText(const char* format, int result)
{
    char text[48];
    std::snprintf(text, sizeof text, format, result);
    return text;
}

// The one token a step works on, kept in `outcome`; empty, with the warning
// shown, when there is none or more than one.
std::string FindStepToken(TokenContext& token, FrontEnd& front, Outcome& outcome)
{
    front.ShowProgress(Activity::FindingToken, -1);
    unsigned messageId = 0;
    outcome.serial = ::FindSingleToken(token, messageId);
    if (outcome.serial.empty()) {
        if (messageId != 0)
            ShowTableMessage(front, messageId, Icon::Warning);
        outcome.message = messageId;
    }
    return outcome.serial;
}

// For one step: the exchanges' stages and seconds go to the front end, and a
// cancel left over from an earlier step is forgotten.
class StepWatch
{
public:
    explicit StepWatch(FrontEnd& front)
    {
        service_cancel_reset();
        set_exchange_progress([&front, this](exchange_stage stage, int seconds) {
            front.ShowProgress(m_reporting ? Activity::Reporting : ActivityOf(stage), seconds);
        });
    }
    ~StepWatch() { set_exchange_progress({}); }
    StepWatch(const StepWatch&) = delete;
    StepWatch& operator=(const StepWatch&) = delete;

    // The status report names itself, whatever stage its exchange is in.
    void Reporting() { m_reporting = true; }

private:
    bool m_reporting = false;
};

// Everything secret one press of Unlock holds; wiped when the press ends.
struct UnlockSecrets
{
    UnlockSecrets() = default;
    UnlockSecrets(const UnlockSecrets&) = delete;
    UnlockSecrets& operator=(const UnlockSecrets&) = delete;
    ~UnlockSecrets()
    {
        OPENSSL_cleanse(challenge, sizeof challenge);
        OPENSSL_cleanse(sessionKey, sizeof sessionKey);
        OPENSSL_cleanse(macKey, sizeof macKey);
        OPENSSL_cleanse(macIv, sizeof macIv);
        OPENSSL_cleanse(command, sizeof command);
        OPENSSL_cleanse(response, sizeof response);
        Wipe(serviceCode);
        Wipe(pin);
    }

    CK_BYTE challenge[8] = {};
    CK_BYTE sessionKey[16] = {};
    CK_BYTE macKey[16] = {};
    CK_BYTE macIv[16] = {};
    unsigned char command[kUnlockCommandBytes] = {};
    CK_BYTE response[kTokenResponseBytes] = {};
    std::string serviceCode;
    std::string pin;
};

// How the relay loop of the unlock step ended.
enum class Relay {
    Delivered,      // the token took the unlock command
    TriesExhausted, // the token asked for it again three times
    Ended,          // the outcome says why
};

Relay RelayUnlockCommand(TokenContext& token, FrontEnd& front, const std::string& serial,
                         UnlockSecrets& secrets, Outcome& outcome)
{
    for (int triesLeft = kRelayTries;;) {
        --triesLeft;

        front.ShowProgress(Activity::TalkingToToken, -1);
        std::memset(secrets.challenge, 0, sizeof secrets.challenge);
        CK_RV rv = token.m_pAuxList->X_GetChallenge(token.m_slotId, secrets.challenge,
                                                    sizeof secrets.challenge);
        if (rv == CKR_OK) {
            std::memset(secrets.sessionKey, 0, sizeof secrets.sessionKey);
            std::memset(secrets.macKey, 0, sizeof secrets.macKey);
            std::memset(secrets.macIv, 0, sizeof secrets.macIv);
            rv = token.m_pAuxList->X_GetSessionKeys(token.m_slotId, secrets.sessionKey,
                                                    secrets.macKey, secrets.macIv);
        }
        if (rv != CKR_OK) {
            outcome.end = End::TokenRefused;
            outcome.tokenResult = rv;
            return Relay::Ended;
        }

        // Read again in every attempt: the code is the user's until it is sent.
        std::size_t length = 0;
        Wipe(secrets.serviceCode);
        front.ReadServiceCode(secrets.serviceCode, length);
        if (length != kServiceCodeChars) {
            ShowTableMessage(front, kMsgInputServiceCode, Icon::Warning);
            outcome.end = End::NoServiceCode;
            outcome.message = kMsgInputServiceCode;
            return Relay::Ended;
        }

        std::memset(secrets.command, 0, sizeof secrets.command);
        int commandLength = kUnlockCommandBytes;
        const int result = request_unlock_apdu(
            serial.c_str(), secrets.serviceCode.c_str(), secrets.sessionKey, secrets.macKey, "AES",
            secrets.macIv, secrets.challenge, secrets.command, &commandLength);
        if (result != 0) {
            outcome.waitEnd = last_wait_end();
            front.ShowReply(FailText("Fail, Error Code :%d", result));
            outcome.end = End::ExchangeFailed;
            outcome.result = result;
            return Relay::Ended;
        }
        front.ShowReply("APDU Receive Success");

        front.ShowProgress(Activity::TalkingToToken, -1);
        std::memset(secrets.response, 0, sizeof secrets.response);
        CK_ULONG responseLength = kTokenResponseBytes;
        // The token's answer is not looked at: the call's result alone decides.
        const CK_RV relayed = token.m_pAuxList->X_TransmitApdu(token.m_slotId, secrets.command,
                                                               static_cast<CK_ULONG>(commandLength),
                                                               secrets.response, &responseLength);
        if (relayed == CKR_OK) {
            front.ShowReply("APDU Transmit  Success");
            return Relay::Delivered;
        }
        if (relayed != XR_TRANSMIT_RETRY) {
            front.ShowReply("Transmit APDU Failure");
            outcome.end = End::RelayFailed;
            outcome.tokenResult = relayed;
            return Relay::Ended;
        }
        if (triesLeft <= 0)
            return Relay::TriesExhausted;
    }
}

} // namespace

Steps::Steps(TokenContext& token, std::string settingsFile)
    : m_token(token), m_settingsFile(std::move(settingsFile))
{
}

bool Steps::CheckServiceSettings(FrontEnd& front)
{
    std::string error;
    if (check_service_config(current_service_config(), m_settingsFile, error) == 0)
        return true;
    Message message;
    message.id = kMsgServiceNotConfigured;
    message.icon = Icon::Error;
    message.arg = Message::Arg::Text;
    message.text = std::move(error);
    front.ShowMessage(message);
    return false;
}

void CancelStep()
{
    service_cancel();
}

Activity ActivityOf(exchange_stage stage)
{
    switch (stage) {
    case exchange_stage::resolving:
        return Activity::Resolving;
    case exchange_stage::connecting:
        return Activity::Connecting;
    case exchange_stage::handshake:
        return Activity::Securing;
    case exchange_stage::sending:
        return Activity::Sending;
    case exchange_stage::waiting_reply:
        break;
    }
    return Activity::WaitingReply;
}

void ShowTableMessage(FrontEnd& front, unsigned id, Icon icon)
{
    Message message;
    message.id = id;
    message.icon = icon;
    front.ShowMessage(message);
}

Outcome Steps::Register(FrontEnd& front)
{
    StepWatch watch(front);
    Outcome outcome;
    outcome.step = Step::Register;
    outcome.end = End::NoToken;

    const std::string serial = FindStepToken(m_token, front, outcome);
    if (serial.empty()) {
        outcome.registeredThisRun = m_registered;
        return outcome;
    }
    front.ShowSerial(serial);

    front.ShowProgress(Activity::ReadingCertificate, -1);
    const std::string certificate = ReadTokenCertificate(m_token);
    if (certificate.empty()) {
        ShowTableMessage(front, kMsgNoCertificate, Icon::Warning);
        outcome.end = End::NoCertificate;
        outcome.message = kMsgNoCertificate;
    } else if (!CheckServiceSettings(front)) {
        outcome.end = End::NotConfigured;
        outcome.message = kMsgServiceNotConfigured;
    } else {
        front.ShowProgress(Activity::Resolving, 0);
        if (resolve_service_host(current_service_config().host.c_str(), kServicePort) != 0) {
            outcome.waitEnd = last_wait_end();
            // The user who gave up on the look-up needs no box to say it failed.
            if (outcome.waitEnd != wait_end::cancelled)
                ShowTableMessage(front, kMsgCannotConnect, Icon::Error);
            outcome.end = End::HostNotFound;
            outcome.message = outcome.waitEnd != wait_end::cancelled ? kMsgCannotConnect : 0;
        } else {
            m_registered = true;
            const int result = send_cert_info(
                serial.c_str(), reinterpret_cast<const unsigned char*>(certificate.data()),
                static_cast<int>(certificate.size()));
            outcome.result = result;
            if (result != 0) {
                outcome.waitEnd = last_wait_end();
                front.ShowReply(FailText("Fail, Error Code  :%d", result));
                outcome.end = End::ExchangeFailed;
            } else {
                front.ShowReply(kCertTransmitSuccess);
                outcome.end = End::Registered;
            }
        }
    }
    outcome.registeredThisRun = m_registered;
    return outcome;
}

Outcome Steps::Unlock(FrontEnd& front)
{
    StepWatch watch(front);
    Outcome outcome;
    outcome.step = Step::Unlock;
    outcome.end = End::NoToken;
    outcome.registeredThisRun = m_registered;

    const std::string serial = FindStepToken(m_token, front, outcome);
    if (serial.empty())
        return outcome;
    if (!CheckServiceSettings(front)) {
        outcome.end = End::NotConfigured;
        outcome.message = kMsgServiceNotConfigured;
        return outcome;
    }

    if (m_token.m_hSession == 0) {
        const CK_RV opened = m_token.m_pFunctionList->C_OpenSession(
            m_token.m_slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
            &m_token.m_hSession);
        if (opened != CKR_OK) {
            m_token.m_hSession = 0;
            outcome.end = End::TokenRefused;
            outcome.tokenResult = opened;
            return outcome;
        }
    }

    UnlockSecrets secrets;
    // Not examined: a relay outside the bracket fails on its own.
    (void)m_token.m_pAuxList->X_Begin(m_token.m_slotId);
    const Relay relay = RelayUnlockCommand(m_token, front, serial, secrets, outcome);
    // Every way out of the loop closes the bracket, so the token is never left
    // held; there is nothing to do when closing it fails.
    (void)m_token.m_pAuxList->X_End(m_token.m_slotId);

    if (relay == Relay::Ended)
        return outcome;
    if (relay == Relay::TriesExhausted) {
        ShowTableMessage(front, kMsgConnectionError, Icon::Error);
        outcome.message = kMsgConnectionError;
        outcome.triesExhausted = true;
    }

    // A cancelled PIN keeps the session for the next press.
    if (!front.AskNewPin(secrets.pin)) {
        outcome.end = End::PinCancelled;
        return outcome;
    }

    front.ShowProgress(Activity::SettingPin, -1);
    const CK_RV unlocked = m_token.m_pAuxList->X_UnlockPin(
        m_token.m_slotId, reinterpret_cast<CK_BYTE_PTR>(secrets.pin.data()), secrets.pin.size());
    if (unlocked != CKR_OK) {
        Message message;
        message.id = kMsgUnlockFailed;
        message.icon = Icon::Error;
        message.arg = Message::Arg::Number;
        message.number = unlocked;
        front.ShowMessage(message);
        front.ShowReply("Unlock Failure");
        outcome.end = End::UnlockFailed;
        outcome.message = kMsgUnlockFailed;
        outcome.tokenResult = unlocked;
    } else {
        ShowTableMessage(front, kMsgUnlockSuccess, Icon::Information);
        front.ShowReply("Unlock Success");
        outcome.end = End::Unlocked;
        outcome.message = kMsgUnlockSuccess;
    }

    front.ShowProgress(Activity::Reporting, 0);
    watch.Reporting();
    // "unlockstatus" says whether the PIN was set: a report that always said
    // "not unlocked" would tell the service of a failure after every success.
    // The outcome shown is the token's; the report's own result changes nothing.
    (void)report_unlock_status(serial.c_str(), 0, unlocked == CKR_OK ? 1 : 0);
    // The session is finished with either way; a refusal to close leaves nothing to do.
    (void)m_token.m_pFunctionList->C_CloseSession(m_token.m_hSession);
    m_token.m_hSession = 0;
    return outcome;
}

} // namespace flow
