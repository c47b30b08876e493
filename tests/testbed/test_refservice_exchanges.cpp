// The tool's own service client against the reference service.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "service/exchanges.h"
#include "service/settings.h"
#include "support/refservice_harness.h"

namespace {

// Runs the tool's client functions send_cert_info, request_unlock_apdu and report_unlock_status
// against a reference service started from a fresh demo folder for each test. SetUp loads the
// client settings that make_demo wrote and resolves localhost to the service's actual port, so
// tests call the client directly. The numbers checked are the client's return values, not the
// service's errorcodes.
const std::string kSerial = "DEMO0001        ";

class RefServiceExchanges : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(make_demo(m_tmp.path() + "/demo", m_demo, error)) << error;
        ASSERT_TRUE(m_service.start(m_demo.service_conf, error)) << error;
        lumora_settings settings;
        ASSERT_EQ(load_settings(m_demo.client_conf, settings, error), 0) << error;
        set_service_config(settings.service);
        ASSERT_EQ(resolve_service_host("localhost", m_service.port()), 0);
    }

    int send_cert()
    {
        return send_cert_info(kSerial.c_str(), m_demo.token_cert.data(),
                              static_cast<int>(m_demo.token_cert.size()));
    }

    // Fixed to AES and to the material's session key, MAC key, MAC IV and challenge, so only the
    // typed code varies between calls.
    int request(const std::string& code, const unlock_material& m, unsigned char* apdu,
                int* apdu_len)
    {
        return request_unlock_apdu(kSerial.c_str(), code.c_str(), m.session_key, m.mac_key, "AES",
                                   m.mac_iv, m.challenge, apdu, apdu_len);
    }

    temp_dir m_tmp;
    demo_files m_demo;
    service_process m_service;
};

TEST_F(RefServiceExchanges, RegisterUnlockReport)
{
    ASSERT_EQ(send_cert(), 0);
    std::string code = code_from_outbox(m_demo.dir + "/outbox.log", kSerial);
    ASSERT_EQ(code.size(), 6u);

    // Seed 4 gives material other than the default sample, and verify_unlock_command checks the
    // returned command against exactly that material.
    unlock_material m = sample_material(4);
    unsigned char apdu[100] = {};
    int apdu_len = sizeof apdu;
    ASSERT_EQ(request(code, m, apdu, &apdu_len), 0);
    ASSERT_GT(apdu_len, 0);
    EXPECT_TRUE(verify_unlock_command(apdu, static_cast<std::size_t>(apdu_len), m));

    EXPECT_EQ(report_unlock_status(kSerial.c_str(), 1, 1), 0);
    // After the report the code is void: errorcode 4, which the tool shows as 18.
    apdu_len = sizeof apdu;
    EXPECT_EQ(request(code, m, apdu, &apdu_len), 18);
    EXPECT_EQ(m_service.stop(), 0) << m_service.output();
}

TEST_F(RefServiceExchanges, WrongCodeAndUnknownSerialAreNumbered)
{
    unlock_material m = sample_material();
    unsigned char apdu[100] = {};
    int apdu_len = sizeof apdu;
    // errorcode 1 (no registration) shows as 15, errorcode 3 (wrong code) as 17.
    EXPECT_EQ(request("ABC234", m, apdu, &apdu_len), 15);
    ASSERT_EQ(send_cert(), 0);
    std::string code = code_from_outbox(m_demo.dir + "/outbox.log", kSerial);
    // Chooses a code that surely differs from the issued one.
    EXPECT_EQ(request(code == "ABC234" ? "ABC235" : "ABC234", m, apdu, &apdu_len), 17);
    // apdu_len was set to the buffer size before the first call and is unchanged after two failed
    // requests, so a failure leaves the output length as it was.
    EXPECT_EQ(apdu_len, static_cast<int>(sizeof apdu)) << "outputs written on failure";
}

} // namespace
