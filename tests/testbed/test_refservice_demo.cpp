// The demo setup from init-demo, played through without the window: the token
// emulator it names, the service it configures and the tool's own client.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "service/exchanges.h"
#include "service/settings.h"
#include "support/refservice_harness.h"
#include "testbed/pin_hash.h"
#include "token/module_binding.h"
#include "token/token_discovery.h"

namespace {

// Plays the demo setup through in one process. make_demo writes the files, a service process
// starts from them and the tool's own client talks to it. The token emulator named in the client
// settings is bound and driven through its extra functions until the blocked PIN is replaced, and
// the emulator's state file is read back at the end. lower folds only the letters A to F to lower
// case and leaves all other letters as they are, so the digest is found whatever the case of its
// hex digits.
std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Registers the certificate and reads the issued code from the outbox. It then opens a token
// session for a challenge and session keys, has the service build the unlock command for them,
// sends the command to the token, sets a new PIN and reports the status.
TEST(RefServiceDemo, BlockedTokenIsUnlockedWithTheIssuedCode)
{
    temp_dir tmp;
    demo_files demo;
    std::string error;
    ASSERT_TRUE(make_demo(tmp.path() + "/demo", demo, error)) << error;
    lumora_settings settings;
    ASSERT_EQ(load_settings(demo.client_conf, settings, error), 0) << error;
    // Without --module the setup names the emulator built beside the program.
    EXPECT_EQ(settings.module, LUMORA_EMULATOR_MODULE);

    service_process service;
    ASSERT_TRUE(service.start(demo.service_conf, error)) << error;
    set_service_config(settings.service);
    // Points the client at the host from the settings, on the port the started service actually
    // listens on.
    ASSERT_EQ(resolve_service_host(settings.service.host.c_str(), service.port()), 0);

    const std::string state_file = demo.dir + "/token.state";
    // Set before the module is bound. It names the demo's token.state file, which is read back at
    // the end.
    ASSERT_EQ(setenv("LUMORA_EMULATOR_STATE", state_file.c_str(), 1), 0);
    TokenContext token;
    ASSERT_EQ(BindTokenModule(token, settings.module), 0u);
    unsigned message = 0;
    std::string serial = FindSingleToken(token, message);
    ASSERT_EQ(serial, "DEMO0001        ") << "message " << message;
    std::string cert = ReadTokenCertificate(token);
    ASSERT_EQ(cert, std::string(demo.token_cert.begin(), demo.token_cert.end()));

    ASSERT_EQ(send_cert_info(serial.c_str(), reinterpret_cast<const unsigned char*>(cert.data()),
                             static_cast<int>(cert.size())),
              0);
    std::string code = code_from_outbox(demo.dir + "/outbox.log", serial);
    ASSERT_EQ(code.size(), 6u);

    CK_AUX_FUNCTION_LIST_PTR aux = token.m_pAuxList;
    CK_SLOT_ID slot = token.m_slotId;
    ASSERT_EQ(aux->X_Begin(slot), CKR_OK);
    CK_BYTE challenge[8], session_key[16], mac_key[16], mac_iv[16];
    ASSERT_EQ(aux->X_GetChallenge(slot, challenge, sizeof challenge), CKR_OK);
    ASSERT_EQ(aux->X_GetSessionKeys(slot, session_key, mac_key, mac_iv), CKR_OK);
    unsigned char apdu[100] = {};
    int apdu_len = sizeof apdu;
    // The service gets the token's own challenge and session keys, so the command it returns fits
    // this session.
    ASSERT_EQ(request_unlock_apdu(serial.c_str(), code.c_str(), session_key, mac_key, "AES", mac_iv,
                                  challenge, apdu, &apdu_len),
              0);
    CK_BYTE response[100] = {};
    CK_ULONG response_len = sizeof response;
    EXPECT_EQ(
        aux->X_TransmitApdu(slot, apdu, static_cast<CK_ULONG>(apdu_len), response, &response_len),
        CKR_OK);
    EXPECT_EQ(aux->X_End(slot), CKR_OK);
    // The new PIN is 471108. Afterwards the state file must hold its SHA-256 hex and show the PIN
    // no longer blocked.
    CK_BYTE pin[] = {'4', '7', '1', '1', '0', '8'};
    EXPECT_EQ(aux->X_UnlockPin(slot, pin, sizeof pin), CKR_OK);
    EXPECT_EQ(report_unlock_status(serial.c_str(), 0, 0), 0);
    ReleaseTokenModule(token);

    std::string state = lower(read_file(state_file));
    EXPECT_NE(state.find("user_pin_blocked = false"), std::string::npos) << state;
    EXPECT_NE(state.find("user_pin_sha256 = " + pin_sha256_hex("471108")), std::string::npos)
        << state;
    EXPECT_EQ(service.stop(), 0) << service.output();
}

} // namespace
