// The two steps of the main window: certificate registration (button 1001) and
// unlock (button 1003).
#include <cstdint>
#include <cstring>
#include <string>

#include <openssl/crypto.h>

#include <QCoreApplication>

#include "platform/message_box.h"
#include "platform/text.h"
#include "res/resource.h"
#include "service/exchanges.h"
#include "service/settings.h"
#include "token/token_discovery.h"
#include "ui/lumora_dlg.h"
#include "ui/new_user_pin.h"
#include "ui/wait_cursor.h"

using platform::MsgIcon;

namespace {

constexpr uint16_t kServicePort = 8090;

// Legacy narrow text written in GB18030, where 0xA1 0xA2 is the ideographic
// comma; read in that set, whatever the locale's is.
constexpr char kCertTransmitSuccess[] = "SN\xA1\xA2"
                                        "Cert Transmit Success";
constexpr char kCertTransmitSuccessCodeset[] = "GB18030";
// Its translation is looked up by the decoded text, which lupdate finds here.
[[maybe_unused]] constexpr const char* kCertTransmitSuccessText =
    QT_TRANSLATE_NOOP("Reply", "SN、Cert Transmit Success");

// A reply text in the user's language; numbers in it stay as they are.
QString ReplyText(const char* english)
{
    return QCoreApplication::translate("Reply", english);
}

constexpr int kRelayTries = 3;
constexpr int kServiceCodeChars = 6;
constexpr int kUnlockCommandBytes = 100;
constexpr int kTokenResponseBytes = 100;

void Wipe(std::string& text)
{
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

void Wipe(QString& text)
{
    if (!text.isEmpty())
        OPENSSL_cleanse(text.data(), static_cast<size_t>(text.size()) * sizeof(QChar));
    text.clear();
}

// Replaces a secret without leaving the old one behind in freed memory.
void AssignSecret(std::string& to, std::string&& from)
{
    Wipe(to);
    to.swap(from);
}

} // namespace

// Everything secret one press of Unlock holds; wiped when the press ends.
struct CLumoraDlg::UnlockSecrets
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

bool CLumoraDlg::CheckServiceSettings(CWaitCursor& wait)
{
    std::string error;
    if (check_service_config(current_service_config(), m_settingsFile, error) == 0)
        return true;
    wait.Restore();
    platform::MessageBoxFormatted(this, res::IDS_SERVICE_NOT_CONFIGURED, MsgIcon::Error,
                                  platform::NarrowToWide(error));
    return false;
}

void CLumoraDlg::OnBnClickedRegister()
{
    CWaitCursor wait;
    const std::string serial = FindSingleToken(&wait);
    if (serial.empty())
        return;
    SetDlgItemText(res::IDC_SERIAL_NUMBER, platform::NarrowToWide(serial));

    const std::string certificate = ReadTokenCertificate(*this);
    if (certificate.empty()) {
        wait.Restore();
        platform::MessageBoxById(this, res::IDS_NO_CERTIFICATE, MsgIcon::Warning);
        return;
    }

    if (!CheckServiceSettings(wait))
        return;
    if (resolve_service_host(current_service_config().host.c_str(), kServicePort) != 0) {
        wait.Restore();
        platform::MessageBoxById(this, res::IDS_CANNOT_CONNECT, MsgIcon::Error);
        return;
    }

    const int result =
        send_cert_info(serial.c_str(), reinterpret_cast<const unsigned char*>(certificate.data()),
                       static_cast<int>(certificate.size()));
    if (result != 0)
        SetReplyText(ReplyText(QT_TRANSLATE_NOOP("Reply", "Fail, Error Code  :%1")).arg(result));
    else
        SetReplyText(ReplyText(
            platform::NarrowToWide(kCertTransmitSuccess, kCertTransmitSuccessCodeset).toUtf8()));
}

CLumoraDlg::RelayOutcome CLumoraDlg::RelayUnlockCommand(const std::string& serial,
                                                        UnlockSecrets& secrets)
{
    for (int triesLeft = kRelayTries;;) {
        --triesLeft;

        std::memset(secrets.challenge, 0, sizeof secrets.challenge);
        if (m_pAuxList->X_GetChallenge(m_slotId, secrets.challenge, sizeof secrets.challenge) !=
            CKR_OK)
            return RelayOutcome::Failed;
        std::memset(secrets.sessionKey, 0, sizeof secrets.sessionKey);
        std::memset(secrets.macKey, 0, sizeof secrets.macKey);
        std::memset(secrets.macIv, 0, sizeof secrets.macIv);
        if (m_pAuxList->X_GetSessionKeys(m_slotId, secrets.sessionKey, secrets.macKey,
                                         secrets.macIv) != CKR_OK)
            return RelayOutcome::Failed;

        const QString code = GetDlgItemText(res::IDC_SERVICE_CODE);
        if (code.size() != kServiceCodeChars)
            return RelayOutcome::NoServiceCode;
        AssignSecret(secrets.serviceCode, platform::WideToNarrow(code));

        std::memset(secrets.command, 0, sizeof secrets.command);
        int commandLength = kUnlockCommandBytes;
        const int result = request_unlock_apdu(
            serial.c_str(), secrets.serviceCode.c_str(), secrets.sessionKey, secrets.macKey, "AES",
            secrets.macIv, secrets.challenge, secrets.command, &commandLength);
        if (result != 0) {
            SetReplyText(ReplyText(QT_TRANSLATE_NOOP("Reply", "Fail, Error Code :%1")).arg(result));
            return RelayOutcome::Failed;
        }
        SetReplyText(ReplyText(QT_TRANSLATE_NOOP("Reply", "APDU Receive Success")));

        std::memset(secrets.response, 0, sizeof secrets.response);
        CK_ULONG responseLength = kTokenResponseBytes;
        // The token's answer is not looked at: the call's result alone decides.
        const CK_RV relayed = m_pAuxList->X_TransmitApdu(m_slotId, secrets.command,
                                                         static_cast<CK_ULONG>(commandLength),
                                                         secrets.response, &responseLength);
        if (relayed == CKR_OK) {
            SetReplyText(ReplyText(QT_TRANSLATE_NOOP("Reply", "APDU Transmit  Success")));
            return RelayOutcome::Delivered;
        }
        if (relayed != XR_TRANSMIT_RETRY) {
            SetReplyText(ReplyText(QT_TRANSLATE_NOOP("Reply", "Transmit APDU Failure")));
            return RelayOutcome::Failed;
        }
        if (triesLeft <= 0)
            return RelayOutcome::TriesExhausted;
    }
}

void CLumoraDlg::OnBnClickedUnlock()
{
    CWaitCursor wait;
    const std::string serial = FindSingleToken(&wait);
    if (serial.empty())
        return;
    if (!CheckServiceSettings(wait))
        return;

    if (m_hSession == 0 &&
        m_pFunctionList->C_OpenSession(m_slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                       nullptr, &m_hSession) != CKR_OK) {
        m_hSession = 0;
        return;
    }

    UnlockSecrets secrets;
    // Not examined: a relay outside the bracket fails on its own.
    (void)m_pAuxList->X_Begin(m_slotId);
    const RelayOutcome outcome = RelayUnlockCommand(serial, secrets);
    // Every way out of the loop closes the bracket, so the token is never left
    // held; there is nothing to do when closing it fails.
    (void)m_pAuxList->X_End(m_slotId);

    wait.Restore();
    switch (outcome) {
    case RelayOutcome::Failed:
        return;
    case RelayOutcome::NoServiceCode:
        platform::MessageBoxById(this, res::IDS_INPUT_SERVICE_CODE, MsgIcon::Warning);
        return;
    case RelayOutcome::TriesExhausted:
        platform::MessageBoxById(this, res::IDS_CONNECTION_ERROR, MsgIcon::Error);
        break;
    case RelayOutcome::Delivered:
        break;
    }

    {
        CNewUserPin pinDialog;
        const int answer = pinDialog.DoModal();
        if (answer == 0)
            AssignSecret(secrets.pin, platform::WideToNarrow(pinDialog.m_strPin));
        Wipe(pinDialog.m_strPin);
        Wipe(pinDialog.m_strConfirmPin);
        // A cancelled PIN keeps the session for the next press.
        if (answer != 0)
            return;
    }

    wait.Show();
    const CK_RV unlocked = m_pAuxList->X_UnlockPin(
        m_slotId, reinterpret_cast<CK_BYTE_PTR>(secrets.pin.data()), secrets.pin.size());
    wait.Restore();
    if (unlocked != CKR_OK) {
        platform::MessageBoxFormatted(this, res::IDS_UNLOCK_FAILED, MsgIcon::Error, unlocked);
        SetReplyText(ReplyText(QT_TRANSLATE_NOOP("Reply", "Unlock Failure")));
    } else {
        platform::MessageBoxById(this, res::IDS_UNLOCK_SUCCESS, MsgIcon::Information);
        SetReplyText(ReplyText(QT_TRANSLATE_NOOP("Reply", "Unlock Success")));
    }

    wait.Show();
    // The outcome shown is the token's; the report's own result changes nothing.
    (void)report_unlock_status(serial.c_str(), 0, unlocked == CKR_OK ? 1 : 0);
    // The session is finished with either way; a refusal to close leaves nothing to do.
    (void)m_pFunctionList->C_CloseSession(m_hSession);
    m_hSession = 0;
}
