// `korvan-lumora-cli status` against the token emulator, run as a script runs it.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_support.h"
#include "support/refservice_harness.h"

namespace {

using clitest::CliResult;
using clitest::JsonDoc;
using clitest::TokenSlot;

// Each test gets a temporary folder with the files make_demo creates, including the client
// configuration passed with --config.
class CliStatus : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(make_demo(m_dir.path() + "/demo", m_demo, error)) << error;
    }

    // Rewrites the emulator's state file before every run, so each call sees only its own slots,
    // and passes the file through LUMORA_EMULATOR_STATE. JSON output is on unless json is false.
    CliResult Status(const std::string& state, bool json = true)
    {
        const std::string statePath = m_demo.dir + "/token.state";
        std::ofstream(statePath, std::ios::trunc) << state;
        clitest::CliCall call;
        call.args = {"--config", m_demo.client_conf};
        if (json)
            call.args.push_back("--json");
        call.args.push_back("status");
        call.env = {"LUMORA_EMULATOR_STATE=" + statePath};
        return clitest::RunCli(call);
    }

    std::string Cert() const { return m_demo.dir + "/token-cert.der"; }

    temp_dir m_dir;
    demo_files m_demo;
};

TEST_F(CliStatus, TellsHowTheUserPinStands)
{
    struct Case
    {
        std::string extra;
        const char* pin;
        bool locked, low, final;
        const char* sentence;
    };
    // A blocked PIN and zero tries left both read as locked. One try left is final-try and also
    // counts as low, two is count-low, and three, or no count in the state, is ok.
    const Case cases[] = {
        {"user_pin_blocked = true\n", "locked", true, false, false, "is locked"},
        {"user_pin_tries_left = 0\n", "locked", true, false, false, "is locked"},
        {"user_pin_tries_left = 1\n", "final-try", false, true, true, "one more wrong entry"},
        {"user_pin_tries_left = 2\n", "count-low", false, true, false, "low on tries"},
        {"user_pin_tries_left = 3\n", "ok", false, false, false, "is not locked."},
        {"", "ok", false, false, false, "is not locked."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        // Slot 0 holds the token with its certificate, followed by the row's extra lines.
        const CliResult run = Status(TokenSlot(0, "DEMO0001", Cert(), c.extra));
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const JsonDoc json(run.out);
        // Stops the row when standard output holds no JSON object.
        ASSERT_NE(json.Root(), nullptr) << run.out;
        EXPECT_EQ(json.String("command"), "status");
        EXPECT_EQ(json.String("outcome"), "ok");
        EXPECT_EQ(json.String("serial"), "DEMO0001");
        EXPECT_EQ(json.String("tokens.0.user_pin"), c.pin);
        EXPECT_EQ(json.IsTrue("tokens.0.user_pin_locked"), c.locked);
        EXPECT_EQ(json.IsTrue("tokens.0.user_pin_count_low"), c.low);
        EXPECT_EQ(json.IsTrue("tokens.0.user_pin_final_try"), c.final);
        EXPECT_NE(json.String("sentence").find(c.sentence), std::string::npos)
            << json.String("sentence");
    }
}

TEST_F(CliStatus, ShowsTheCertificateAndTheModule)
{
    const CliResult run = Status(TokenSlot(0, "DEMO0001", Cert(), "user_pin_blocked = true\n"));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const JsonDoc json(run.out);
    EXPECT_EQ(json.String("module.name"), LUMORA_EMULATOR_PATH);
    EXPECT_TRUE(json.IsTrue("module.loaded"));
    EXPECT_TRUE(json.IsTrue("module.unlock_entries"));
    EXPECT_EQ(json.String("tokens.0.certificate.subject"), "CN=Demo Token DEMO0001");
    EXPECT_EQ(json.String("tokens.0.certificate.issuer"), "CN=Korvan Lumora Demo CA");
    const std::string notBefore = json.String("tokens.0.certificate.not_before");
    const std::string notAfter = json.String("tokens.0.certificate.not_after");
    // Only not_before's length is fixed here; the two dates must be in order when compared as
    // strings.
    EXPECT_EQ(notBefore.size(), 20u) << notBefore;
    EXPECT_LT(notBefore, notAfter);
    EXPECT_FALSE(json.IsTrue("tokens.0.certificate.expired"));

    // The same for a person, without JSON.
    const CliResult text =
        Status(TokenSlot(0, "DEMO0001", Cert(), "user_pin_blocked = true\n"), false);
    EXPECT_EQ(text.exitCode, 0);
    // The text output uses aligned labels, and its validity date must match the not_after of the
    // JSON run.
    for (const std::string& line : std::vector<std::string>{
             "Serial number: DEMO0001", "User PIN:      locked", "Subject:       CN=Demo Token",
             "Valid until:   " + notAfter, "The user PIN of token DEMO0001 is locked."})
        EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
}

TEST_F(CliStatus, NoTokenSeveralTokensAndNoCertificateHaveTheirOwnOutcome)
{
    struct Case
    {
        std::string state;
        int exit;
        const char* outcome;
        int tokens;
    };
    // An empty state means no token and exit 5. Two slots, 0 and 4, the second without a
    // certificate file, give exit 6 with both tokens listed.
    const Case cases[] = {
        {"", 5, "no-token", 0},
        {TokenSlot(0, "DEMO0001", Cert(), "") + TokenSlot(4, "DEMO0002", "", ""), 6,
         "several-tokens", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outcome);
        const CliResult run = Status(c.state);
        EXPECT_EQ(run.exitCode, c.exit) << run.err;
        const JsonDoc json(run.out);
        ASSERT_NE(json.Root(), nullptr) << run.out;
        EXPECT_EQ(json.String("outcome"), c.outcome);
        EXPECT_EQ(cJSON_GetArraySize(json.At("tokens")), c.tokens);
    }
    // Both tokens of the second case are listed, the one without a certificate as such.
    const JsonDoc two(Status(cases[1].state).out);
    EXPECT_EQ(two.String("tokens.1.serial"), "DEMO0002");
    // A token without a certificate has certificate set to JSON null rather than left out.
    EXPECT_TRUE(two.IsNull("tokens.1.certificate"));
}

TEST_F(CliStatus, ModuleThatCannotLoadIsNamedWithTheLoadersReason)
{
    const std::string conf = m_dir.path() + "/missing-module.conf";
    // The module path names a file that does not exist in the test's folder.
    std::ofstream(conf) << "[token]\nmodule = " << m_dir.path() << "/no-such-module.so\n";
    clitest::CliCall call;
    call.args = {"--config", conf, "--json", "status"};
    const CliResult run = clitest::RunCli(call);
    // No emulator state is needed because the module never loads; the run ends with exit 4 and
    // outcome module.
    EXPECT_EQ(run.exitCode, 4) << run.err;
    const JsonDoc json(run.out);
    ASSERT_NE(json.Root(), nullptr) << run.out;
    EXPECT_EQ(json.String("outcome"), "module");
    EXPECT_FALSE(json.IsTrue("module.loaded"));
    // The message id is compared as a JSON number.
    EXPECT_EQ(json.Number("module.message"), 107);
    // dlerror's own words, with the file it could not open.
    EXPECT_NE(json.String("module.reason").find("no-such-module.so"), std::string::npos)
        << json.String("module.reason");
    EXPECT_EQ(json.String("messages.0.text"), "Error, can not load PKCS#11 library!");
}

TEST_F(CliStatus, UnusableSettingsAndArgumentsEndWithTheirOwnStatus)
{
    const std::string conf = m_dir.path() + "/bad.conf";
    // An unknown key in [service] makes the settings unusable: exit 3, outcome settings, and a
    // first message starting with the fixed settings prefix.
    std::ofstream(conf) << "[service]\nbogus = 1\n";
    clitest::CliCall call;
    call.args = {"--config", conf, "--json", "status"};
    CliResult run = clitest::RunCli(call);
    EXPECT_EQ(run.exitCode, 3);
    const JsonDoc json(run.out);
    EXPECT_EQ(json.String("outcome"), "settings");
    EXPECT_EQ(json.String("messages.0.text").rfind("Error in the settings: ", 0), 0u) << run.out;

    // The same call with an extra positional argument and no --config is a usage error, exit 2.
    call.args = {"--json", "status", "extra"};
    run = clitest::RunCli(call);
    EXPECT_EQ(run.exitCode, 2);
    // The reason goes to standard error, while standard output still holds a JSON object with
    // outcome usage and the exit status.
    EXPECT_NE(run.err.find("unexpected argument"), std::string::npos) << run.err;
    // Still one object for a script to read.
    const JsonDoc usage(run.out);
    EXPECT_EQ(usage.String("outcome"), "usage") << run.out;
    EXPECT_EQ(usage.Number("exit_status"), 2);
}

} // namespace
