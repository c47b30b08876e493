// Both steps and status through korvan-lumora-cli, end to end: the reference
// unlock service on 127.0.0.1:8090, the token emulator, and the program run as
// a script or a person at a terminal would run it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli_support.h"
#include "flow/outcome.h"
#include "support/refservice_harness.h"
#include "testbed/pin_hash.h"

namespace {

using clitest::CliCall;
using clitest::CliResult;
using clitest::JsonDoc;
using clitest::TokenSlot;

constexpr char kNewPin[] = "Fresh-PIN-4711";

class CliWorkflow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(make_demo(m_dir.path() + "/demo", m_demo, error)) << error;
        m_runtime = m_dir.path() + "/run";
        ASSERT_EQ(mkdir(m_runtime.c_str(), 0700), 0);
        m_state = m_demo.dir + "/token.state";
        m_log = m_dir.path() + "/token-calls.log";
        WriteState(TokenSlot(0, "DEMO0001", Cert(), "user_pin_blocked = true\n"));
        ASSERT_TRUE(m_service.start(m_demo.service_conf, error, 30, {}, 8090)) << error;
    }

    std::string Cert() const { return m_demo.dir + "/token-cert.der"; }
    void WriteState(const std::string& state) const
    {
        std::ofstream(m_state, std::ios::trunc) << state;
    }
    std::string State() const { return read_file(m_state); }

    // A run with the demo settings (or `config`), the emulator and a runtime folder of its own.
    CliCall Call(std::vector<std::string> args, const std::string& config = "") const
    {
        CliCall call;
        call.args = {"--config", config.empty() ? m_demo.client_conf : config};
        call.args.insert(call.args.end(), args.begin(), args.end());
        call.env = {"LUMORA_EMULATOR_STATE=" + m_state, "LUMORA_EMULATOR_LOG=" + m_log,
                    "XDG_RUNTIME_DIR=" + m_runtime};
        return call;
    }

    CliResult Register() { return clitest::RunCli(Call({"--json", "register"})); }
    CliResult Unlock(const std::string& code, const std::string& pin = kNewPin)
    {
        CliCall call = Call({"--json", "unlock", "--code", code, "--pin-fd", "3"});
        call.withPinFd = true;
        call.pinFdData = pin + "\n";
        return clitest::RunCli(call);
    }
    std::string Code() const
    {
        return code_from_outbox(m_demo.dir + "/outbox.log", "DEMO0001        ");
    }
    // Names of the token calls logged from line `since` on.
    std::vector<std::string> Calls(std::size_t since = 0) const
    {
        std::vector<std::string> calls;
        const std::vector<std::string> lines = split_lines(read_file(m_log));
        for (std::size_t i = since; i < lines.size(); ++i)
            calls.push_back(lines[i].substr(0, lines[i].find(' ')));
        return calls;
    }
    // A settings file like the demo's with a short time limit.
    std::string ShortLimitConfig() const
    {
        std::string text = read_file(m_demo.client_conf);
        const std::size_t at = text.find("timeout_seconds = 30");
        EXPECT_NE(at, std::string::npos) << text;
        if (at != std::string::npos)
            text.replace(at, 20, "timeout_seconds = 2");
        const std::string path = m_dir.path() + "/short.conf";
        std::ofstream(path) << text;
        return path;
    }

    temp_dir m_dir;
    demo_files m_demo;
    service_process m_service;
    std::string m_runtime;
    std::string m_state;
    std::string m_log;
};

// What one run must have given.
struct Expected
{
    int exit;
    const char* outcome;
    const char* reply;    // nullptr: not checked
    unsigned message;     // the last message's id, 0: none
    const char* sentence; // a part of the sentence
};

void Check(const CliResult& run, const Expected& want)
{
    EXPECT_EQ(run.exitCode, want.exit) << run.err << run.out;
    const JsonDoc json(run.out);
    ASSERT_NE(json.Root(), nullptr) << "not one JSON object: " << run.out;
    EXPECT_EQ(json.String("outcome"), want.outcome);
    EXPECT_EQ(json.Number("exit_status"), want.exit);
    if (want.reply != nullptr) {
        EXPECT_EQ(json.String("reply"), want.reply);
    }
    const int messages = cJSON_GetArraySize(json.At("messages"));
    if (want.message == 0) {
        EXPECT_EQ(messages, 0) << run.out;
    } else {
        EXPECT_EQ(json.Number("messages." + std::to_string(messages - 1) + ".id"), want.message)
            << run.out;
    }
    EXPECT_NE(json.String("sentence").find(want.sentence), std::string::npos)
        << json.String("sentence");
    EXPECT_FALSE(json.String("next_step").empty());
}

TEST_F(CliWorkflow, RegisterThenUnlockWithThePinOnADescriptor)
{
    const CliResult registered = Register();
    // The two legacy bytes between are GB18030's ideographic comma, in every locale.
    Check(registered, {0, "ok",
                       "SN\xE3\x80\x81"
                       "Cert Transmit Success",
                       0, "registered"});
    const JsonDoc reg(registered.out);
    EXPECT_EQ(reg.String("serial"), "DEMO0001");
    EXPECT_EQ(reg.Number("result"), 0);
    // The help desk's side: a code was issued for the serial.
    const std::string code = Code();
    ASSERT_EQ(code.size(), 6u);

    // A code pasted with blanks around it is still the code.
    const std::size_t mark = Calls().size();
    const CliResult unlocked = Unlock(" " + code + " ");
    Check(unlocked, {0, "ok", "Unlock Success", 119, "new PIN"});
    EXPECT_EQ(JsonDoc(unlocked.out).String("messages.0.text"), "Unlock success! ");
    // The window's token calls, in the window's order.
    const std::vector<std::string> calls = Calls(mark);
    const std::vector<std::string> unlockCalls = {
        "C_GetSlotList", "C_GetSlotList",  "C_GetTokenInfo",   "C_OpenSession",
        "X_Begin",       "X_GetChallenge", "X_GetSessionKeys", "X_TransmitApdu",
        "X_End",         "X_UnlockPin",    "C_CloseSession"};
    ASSERT_GE(calls.size(), unlockCalls.size());
    EXPECT_EQ(
        std::vector<std::string>(calls.end() - static_cast<long>(unlockCalls.size()), calls.end()),
        unlockCalls);

    // The token took the PIN from the descriptor and is no longer blocked.
    EXPECT_NE(State().find("user_pin_sha256 = " + pin_sha256_hex(kNewPin)), std::string::npos);
    EXPECT_NE(State().find("user_pin_blocked = false"), std::string::npos);
    const CliResult status = clitest::RunCli(Call({"--json", "status"}));
    EXPECT_EQ(status.exitCode, 0);
    EXPECT_EQ(JsonDoc(status.out).String("tokens.0.user_pin"), "ok") << status.out;

    // Progress is for terminals only.
    EXPECT_EQ(unlocked.err.find("the unlock service..."), std::string::npos) << unlocked.err;

    // Nothing of the PIN in what the runs printed or in the trace.
    const std::string trace = read_file(m_demo.dir + "/trace.log");
    EXPECT_FALSE(trace.empty());
    for (const std::string& where : {registered.out, registered.err, unlocked.out, unlocked.err,
                                     status.out, status.err, trace})
        EXPECT_EQ(where.find(kNewPin), std::string::npos) << where;

    // The code is spent now: the service says it is void.
    const CliResult again = Unlock(code);
    Check(again, {10, "service-refused", nullptr, 0, "refused"});
    const JsonDoc voided(again.out);
    EXPECT_EQ(flow::ServiceErrorNumber(static_cast<int>(voided.Number("result"))), 4) << again.out;
    EXPECT_EQ(voided.String("reply"),
              "Fail, Error Code :" + std::to_string(static_cast<int>(voided.Number("result"))));
}

TEST_F(CliWorkflow, OutcomesHaveTheirOwnStatusTextAndJson)
{
    ASSERT_EQ(Register().exitCode, 0);

    // A wrong code: refused by the service, the token still blocked, and the
    // site's own word for the service's error number as the next step.
    const std::string siteConfig = m_dir.path() + "/site.conf";
    std::ofstream(siteConfig) << read_file(m_demo.client_conf)
                              << "[service_errors]\n3 = Read the code again, slowly.\n";
    CliCall wrong = Call({"--json", "unlock", "--code", "ZZZZZZ", "--pin-fd", "3"}, siteConfig);
    wrong.withPinFd = true;
    wrong.pinFdData = kNewPin;
    CliResult run = clitest::RunCli(wrong);
    Check(run, {10, "service-refused", nullptr, 0, "refused"});
    EXPECT_EQ(flow::ServiceErrorNumber(static_cast<int>(JsonDoc(run.out).Number("result"))), 3);
    EXPECT_EQ(JsonDoc(run.out).String("next_step"), "Read the code again, slowly.");
    EXPECT_NE(State().find("user_pin_blocked = true"), std::string::npos);

    // A code that is not six characters: nothing is touched.
    std::size_t mark = Calls().size();
    run = Unlock("ABC");
    Check(run, {2, "usage", nullptr, 114, "six characters"});
    EXPECT_NE(run.err.find("Please input Service Code!"), std::string::npos) << run.err;
    EXPECT_TRUE(Calls(mark).empty());

    // No PIN on a descriptor and no terminal to ask on: refused before anything is touched.
    mark = Calls().size();
    run = clitest::RunCli(Call({"--json", "unlock", "--code", Code()}));
    Check(run, {13, "no-new-pin", nullptr, 0, "still blocked"});
    EXPECT_TRUE(Calls(mark).empty());

    // A PIN on the descriptor that breaks the rules: refused before anything is touched.
    mark = Calls().size();
    run = Unlock(Code(), "123");
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find("4 to 16 characters"), std::string::npos) << run.err;
    EXPECT_TRUE(Calls(mark).empty());

    struct TokenCase
    {
        std::string state;
        Expected want;
    };
    const TokenCase tokens[] = {
        {"", {5, "no-token", nullptr, 110, "No token"}},
        {TokenSlot(0, "DEMO0001", Cert(), "") + TokenSlot(1, "DEMO0002", Cert(), ""),
         {6, "several-tokens", nullptr, 129, "More than one"}},
        {TokenSlot(0, "DEMO0001", "", ""), {7, "token-refused", nullptr, 130, ""}},
    };
    for (const TokenCase& c : tokens) {
        SCOPED_TRACE(c.want.outcome);
        WriteState(c.state);
        Check(Register(), c.want);
    }
}

TEST_F(CliWorkflow, FrozenServiceEndsAtTheShortLimit)
{
    ASSERT_EQ(kill(m_service.pid(), SIGSTOP), 0);
    const auto start = std::chrono::steady_clock::now();
    const CliResult run = clitest::RunCli(Call({"--json", "register"}, ShortLimitConfig()));
    const auto took = std::chrono::steady_clock::now() - start;
    kill(m_service.pid(), SIGCONT);
    Check(run, {9, "service-timeout", nullptr, 0, "in time"});
    EXPECT_LT(took, std::chrono::seconds(15));
}

TEST_F(CliWorkflow, CtrlCDuringTheNetworkWaitCancelsAndClosesTheBracket)
{
    ASSERT_EQ(Register().exitCode, 0);
    ASSERT_EQ(kill(m_service.pid(), SIGSTOP), 0);
    const std::size_t mark = Calls().size();
    CliCall call = Call({"--json", "unlock", "--code", Code(), "--pin-fd", "3"});
    call.withPinFd = true;
    call.pinFdData = std::string(kNewPin) + "\n";
    clitest::CliProcess process(call);
    // Wait until it is in the exchange: the bracket is open.
    for (int i = 0; i < 100; ++i) {
        const std::vector<std::string> calls = Calls(mark);
        if (std::find(calls.begin(), calls.end(), "X_GetSessionKeys") != calls.end())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Neither the arguments nor the environment of the running program hold the PIN.
    const std::string proc = "/proc/" + std::to_string(process.Pid());
    for (const char* file : {"/cmdline", "/environ"}) {
        const std::string text = read_file(proc + file);
        EXPECT_FALSE(text.empty()) << file;
        EXPECT_EQ(text.find(kNewPin), std::string::npos) << file;
    }
    const auto start = std::chrono::steady_clock::now();
    process.Signal(SIGINT);
    const CliResult run = process.Wait();
    const auto took = std::chrono::steady_clock::now() - start;
    kill(m_service.pid(), SIGCONT);

    Check(run, {12, "cancelled", nullptr, 0, "Cancelled"});
    EXPECT_LT(took, std::chrono::seconds(3));
    const std::vector<std::string> calls = Calls(mark);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "X_Begin"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "X_End"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "X_UnlockPin"), 0);
    EXPECT_NE(State().find("user_pin_blocked = true"), std::string::npos);
}

TEST_F(CliWorkflow, TerminalEntriesThatDifferAreRefused)
{
    ASSERT_EQ(Register().exitCode, 0);
    const std::size_t mark = Calls().size();
    CliCall call = Call({"unlock"});
    const CliResult run = clitest::RunCliOnPty(call, {{"Service code: ", Code() + "\n"},
                                                      {"Input User PIN: ", "first-pin-1\n"},
                                                      {"Confirm User PIN: ", "first-pin-2\n"},
                                                      {"Input User PIN: ", "second-1\n"},
                                                      {"Confirm User PIN: ", "second-2\n"},
                                                      {"Input User PIN: ", "third-1\n"},
                                                      {"Confirm User PIN: ", "third-2\n"}});
    EXPECT_EQ(run.exitCode, 13) << run.out;
    EXPECT_NE(run.out.find("Confirm PIN is different from Input!"), std::string::npos) << run.out;
    // On a terminal the network wait shows what is going on.
    EXPECT_NE(run.out.find("the unlock service... "), std::string::npos) << run.out;
    // Typed with echo off: the screen never shows them.
    for (const char* typed : {"first-pin", "second-", "third-"})
        EXPECT_EQ(run.out.find(typed), std::string::npos) << run.out;
    const std::vector<std::string> calls = Calls(mark);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "X_UnlockPin"), 0);
    EXPECT_NE(State().find("user_pin_blocked = true"), std::string::npos);
}

#ifdef LUMORA_WINDOW_PROGRAM
TEST_F(CliWorkflow, WindowAndCommandLineKeepToOneLock)
{
    // The window runs: the command says so and touches nothing.
    CliCall window = Call({});
    window.env.push_back("QT_QPA_PLATFORM=offscreen");
    pid_t windowPid = fork();
    if (windowPid == 0) {
        for (const std::string& e : window.env)
            putenv(const_cast<char*>(e.c_str()));
        execl(LUMORA_WINDOW_PROGRAM, LUMORA_WINDOW_PROGRAM, "--config", m_demo.client_conf.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(windowPid, 0);
    const std::string guard = m_runtime + "/5E0B7A13_2F64_4C8D_9A1E_C3D48F6B2A07.lock";
    for (int i = 0; i < 200 && read_file(guard) != "korvan-lumora\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t mark = Calls().size();
    const CliResult refused = Register();
    kill(windowPid, SIGKILL);
    waitpid(windowPid, nullptr, 0);
    Check(refused, {14, "another-instance", nullptr, 0, "only one instance"});
    EXPECT_NE(refused.err.find("window is running"), std::string::npos) << refused.err;
    // The window itself touched the token only to bind it.
    for (const std::string& call : Calls(mark))
        EXPECT_TRUE(call == "C_GetFunctionList" || call == "X_GetAuxFunctionList" ||
                    call == "C_Initialize")
            << call;

    // The command runs (waiting on a frozen service): a start of the window says so.
    ASSERT_EQ(kill(m_service.pid(), SIGSTOP), 0);
    clitest::CliProcess command(Call({"register"}, ShortLimitConfig()));
    for (int i = 0; i < 200 && read_file(guard) != "korvan-lumora-cli\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int status = 0;
    windowPid = fork();
    if (windowPid == 0) {
        for (const std::string& e : window.env)
            putenv(const_cast<char*>(e.c_str()));
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        const int err = open((m_dir.path() + "/window.err").c_str(), O_WRONLY | O_CREAT, 0600);
        dup2(err, 2);
        execl(LUMORA_WINDOW_PROGRAM, LUMORA_WINDOW_PROGRAM, "--config", m_demo.client_conf.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_EQ(waitpid(windowPid, &status, 0), windowPid);
    command.Wait();
    kill(m_service.pid(), SIGCONT);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_NE(read_file(m_dir.path() + "/window.err").find("korvan-lumora-cli"), std::string::npos);
}
#endif

} // namespace
