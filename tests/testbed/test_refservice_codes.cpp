// The service's code rules and request handling, driven directly.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/refservice_harness.h"
#include "testbed/pki.h"
#include "testbed/service/request_handler.h"
#include "testbed/service/service_code.h"
#include "testbed/service/service_store.h"

namespace {

// Drives the service's code generator, its code checker and its request handler in one process,
// with no network. make_service_code and check_service_code are tested alone, the checker through
// a table of tries judged against fixed rules. The RefServiceHandler fixture then gives
// handle_request a real store in a temporary folder, a fixed 16-byte key, a temporary file in
// place of the console and a certificate from a fresh test CA. After each request the tests read
// back the reply, the outbox, the console, the store and the request outcome. The serial is
// space-padded to 16 characters, the same text the demo token reports.
const std::string kSerial = "DEMO0001        ";

// Draws 2000 codes and checks that every character comes from kServiceCodeAlphabet. Across the
// 12000 characters drawn, every alphabet character must turn up at least once, and the codes may
// hold at most 9 repeats.
TEST(RefServiceCodes, CodesUseTheWholeAlphabetAndNothingElse)
{
    const std::string alphabet = kServiceCodeAlphabet;
    std::set<char> seen;
    std::set<std::string> codes;
    for (int i = 0; i < 2000; ++i) {
        // One byte more than kServiceCodeLength, for the terminating NUL that strlen below relies
        // on.
        char code[kServiceCodeLength + 1];
        ASSERT_TRUE(make_service_code(code));
        ASSERT_EQ(std::strlen(code), static_cast<std::size_t>(kServiceCodeLength));
        for (char c : std::string(code)) {
            ASSERT_NE(alphabet.find(c), std::string::npos) << code;
            seen.insert(c);
        }
        codes.insert(code);
    }
    // Equal sizes, together with the membership check above, mean the drawn characters are exactly
    // the alphabet.
    EXPECT_EQ(seen.size(), alphabet.size());
    // 2000 draws from 2^30 codes: a repeat would point at a broken generator.
    EXPECT_GT(codes.size(), 1990u);
}

// One row of the verdict table. The record is first driven by the given numbers of wrong tries and
// right uses at its issue time, then judged on the final try at the given age.
struct verdict_case
{
    const char* name;
    int wrong_before;  // wrong tries made first
    int right_before;  // right uses made first
    int64_t age;       // seconds since issue at the final try
    const char* typed; // the final try
    code_verdict expected;
};

class RefServiceCodeVerdict : public testing::TestWithParam<verdict_case>
{
};

TEST_P(RefServiceCodeVerdict, Checked)
{
    const verdict_case& c = GetParam();
    // Read against the table below: 3600 is the lifetime (at age 3599 the code is still right, at
    // 3600 it is void), 5 is the limit on wrong tries (4 then right, 5 then void) and 3 is the
    // number of right uses (the third is right, the fourth void).
    const code_rules rules{3600, 5, 3};
    code_record rec;
    // Issued at time 1000, so each case's age is added to 1000 for the final try, while all the
    // priming tries run at 1000, inside the lifetime.
    ASSERT_TRUE(make_code_record("ABC234", 1000, rec));
    for (int i = 0; i < c.wrong_before; ++i)
        ASSERT_EQ(check_service_code(rec, "ZZZZZZ", 6, 1000, rules), code_verdict::wrong);
    for (int i = 0; i < c.right_before; ++i)
        ASSERT_EQ(check_service_code(rec, "ABC234", 6, 1000, rules), code_verdict::right);
    // The length is passed apart from the text, so empty checks a zero-length try, and prefix and
    // longer check lengths 5 and 7 against a 6-character code.
    EXPECT_EQ(check_service_code(rec, c.typed, std::strlen(c.typed), 1000 + c.age, rules),
              c.expected);
}

// The last lambda names each instance. lower_case shows that case is ignored. wrong_when_expired
// shows that an expired code answers void even for a wrong try, not wrong.
INSTANTIATE_TEST_SUITE_P(
    RefServiceCodeRules, RefServiceCodeVerdict,
    testing::Values(verdict_case{"right", 0, 0, 0, "ABC234", code_verdict::right},
                    verdict_case{"lower_case", 0, 0, 0, "abc234", code_verdict::right},
                    verdict_case{"wrong", 0, 0, 0, "ABC235", code_verdict::wrong},
                    verdict_case{"prefix", 0, 0, 0, "ABC23", code_verdict::wrong},
                    verdict_case{"longer", 0, 0, 0, "ABC2345", code_verdict::wrong},
                    verdict_case{"empty", 0, 0, 0, "", code_verdict::wrong},
                    verdict_case{"after_four_wrong", 4, 0, 0, "ABC234", code_verdict::right},
                    verdict_case{"after_five_wrong", 5, 0, 0, "ABC234", code_verdict::void_code},
                    verdict_case{"third_use", 0, 2, 0, "ABC234", code_verdict::right},
                    verdict_case{"fourth_use", 0, 3, 0, "ABC234", code_verdict::void_code},
                    verdict_case{"last_second", 0, 0, 3599, "ABC234", code_verdict::right},
                    verdict_case{"expired", 0, 0, 3600, "ABC234", code_verdict::void_code},
                    verdict_case{"wrong_when_expired", 0, 0, 7200, "ZZZZZZ",
                                 code_verdict::void_code}),
    [](const testing::TestParamInfo<verdict_case>& info) { return info.param.name; });

// The handler with a real store in a private folder and a capture of the console.
class RefServiceHandler : public testing::Test
{
protected:
    // Opens the store first, then wires the key, store, outbox path and console into m_ctx. The CA
    // exists only to issue the token certificate that each registration carries.
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.path().empty());
        std::string error;
        ASSERT_EQ(open_store(m_dir.path() + "/service.db", m_store, error), 0) << error;
        // Bytes 0xA0 to 0xAF. The same key wraps the request payloads in every test of this
        // fixture.
        for (int i = 0; i < 16; ++i)
            m_key[i] = static_cast<unsigned char>(0xA0 + i);
        // An anonymous temporary file takes the console's place, so the delivery line can be read
        // back.
        m_console = tmpfile();
        ASSERT_NE(m_console, nullptr);
        m_ctx.key = m_key;
        m_ctx.store = &m_store;
        m_ctx.outbox = m_dir.path() + "/outbox.log";
        m_ctx.console = m_console;
        auto ca = make_ca("Test CA");
        ASSERT_TRUE(ca);
        m_cert = make_token_cert_der(*ca, "Test Token");
        ASSERT_FALSE(m_cert.empty());
    }
    void TearDown() override
    {
        if (m_console)
            fclose(m_console);
    }

    // handle_request takes one request line without its line feed, so a trailing one is stripped,
    // yet every reply must end with one. now defaults to 5000, and the outcome of the latest
    // request stays in m_outcome.
    parsed_reply send(const std::string& line, int64_t now = 5000)
    {
        std::string text = line;
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        std::string reply = handle_request(m_ctx, text.data(), text.size(), now, m_outcome);
        EXPECT_FALSE(reply.empty());
        EXPECT_EQ(reply.back(), '\n');
        return parse_reply(reply);
    }

    std::string console_text()
    {
        // Flushes pending output and reads from the start, so it returns all text written since
        // SetUp, not only what is new.
        fflush(m_console);
        rewind(m_console);
        std::string text;
        char buf[512];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, m_console)) > 0)
            text.append(buf, n);
        return text;
    }

    temp_dir m_dir;
    service_store m_store;
    unsigned char m_key[16];
    std::FILE* m_console = nullptr;
    service_context m_ctx;
    request_outcome m_outcome;
    std::vector<unsigned char> m_cert;
};

// A registration answers errorcode 0 with recode 3. The code goes to the outbox and to one console
// line, and the outbox is kept at mode 0600.
TEST_F(RefServiceHandler, RegistrationDeliversTheCodeAndStoresOnlyItsHash)
{
    parsed_reply r = send(registration_request(m_key, kSerial, m_cert));
    EXPECT_EQ(r.errorcode, "0");
    EXPECT_EQ(r.recode, "3");

    std::string code = code_from_outbox(m_ctx.outbox, kSerial);
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(console_text(), "service code for " + kSerial + ": " + code + "\n");
    struct stat st
    {
    };
    ASSERT_EQ(stat(m_ctx.outbox.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Resetting the handle closes the database, so every write has reached service.db. The code's
    // six characters must then appear nowhere in the file.
    m_store.db.reset(); // flush and close before looking at the file
    EXPECT_EQ(read_file(m_dir.path() + "/service.db").find(code), std::string::npos);
}

// An outbox left readable by others (0644) is narrowed to 0600 on the next delivery, and its
// earlier line stays at the start.
TEST_F(RefServiceHandler, ExistingOutboxOpenToOthersIsNarrowed)
{
    const std::string earlier = "EARLIER0        \tABC234\n";
    append_to_file(m_ctx.outbox, earlier);
    ASSERT_EQ(chmod(m_ctx.outbox.c_str(), 0644), 0);

    ASSERT_EQ(send(registration_request(m_key, kSerial, m_cert)).errorcode, "0");
    struct stat st = {};
    ASSERT_EQ(stat(m_ctx.outbox.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Appended to, not replaced.
    EXPECT_EQ(read_file(m_ctx.outbox).rfind(earlier, 0), 0u);
    EXPECT_EQ(code_from_outbox(m_ctx.outbox, kSerial).size(), 6u);
}

// Issued at 1000 with a 60-second lifetime. At 1059 the code is 59 seconds old and still unlocks;
// at 1060 it has reached the lifetime and is void.
TEST_F(RefServiceHandler, ExpiredCodeIsVoid)
{
    m_ctx.rules.lifetime_seconds = 60;
    ASSERT_EQ(send(registration_request(m_key, kSerial, m_cert), 1000).errorcode, "0");
    std::string code = code_from_outbox(m_ctx.outbox, kSerial);
    unlock_material m = sample_material();
    EXPECT_EQ(send(unlock_request(m_key, kSerial, code, m), 1059).errorcode, "0");
    EXPECT_EQ(send(unlock_request(m_key, kSerial, code, m), 1060).errorcode, kErrorCodeVoid);
}

TEST_F(RefServiceHandler, NewRegistrationReplacesTheCode)
{
    ASSERT_EQ(send(registration_request(m_key, kSerial, m_cert)).errorcode, "0");
    std::string first = code_from_outbox(m_ctx.outbox, kSerial);
    ASSERT_EQ(send(registration_request(m_key, kSerial, m_cert)).errorcode, "0");
    std::string second = code_from_outbox(m_ctx.outbox, kSerial);
    ASSERT_EQ(second.size(), 6u);
    unlock_material m = sample_material();
    // Codes are random, so the two registrations can draw the same code. Only when they differ is
    // the first expected to be wrong; the second must unlock either way.
    if (first != second) {
        EXPECT_EQ(send(unlock_request(m_key, kSerial, first, m)).errorcode, kErrorWrongCode);
    }
    EXPECT_EQ(send(unlock_request(m_key, kSerial, second, m)).errorcode, "0");
}

// The outbox path is a symbolic link to another file. The handler must not write through it: it
// answers kErrorInternal, prints nothing and leaves the target as it was.
TEST_F(RefServiceHandler, OutboxThroughALinkIsRefusedAndTheCodeVoided)
{
    std::string target = m_dir.path() + "/elsewhere";
    append_to_file(target, "untouched\n");
    ASSERT_EQ(symlink(target.c_str(), m_ctx.outbox.c_str()), 0);

    parsed_reply r = send(registration_request(m_key, kSerial, m_cert));
    EXPECT_EQ(r.errorcode, kErrorInternal);
    EXPECT_EQ(read_file(target), "untouched\n");
    EXPECT_EQ(console_text(), "");
    // The code never reached anyone; even its registration gives no unlock.
    code_record rec;
    // load_code returns 1 because the registration was stored, but the record is marked void.
    ASSERT_EQ(load_code(m_store, kSerial, rec), 1);
    EXPECT_TRUE(rec.is_void);
}

// After one unlock, a status report answers recode 5 and voids the code, so the same code is then
// refused as void.
TEST_F(RefServiceHandler, StatusReportEndsTheCode)
{
    ASSERT_EQ(send(registration_request(m_key, kSerial, m_cert)).errorcode, "0");
    std::string code = code_from_outbox(m_ctx.outbox, kSerial);
    unlock_material m = sample_material();
    ASSERT_EQ(send(unlock_request(m_key, kSerial, code, m)).errorcode, "0");
    parsed_reply r = send(status_request(kSerial, "0", "0"));
    EXPECT_EQ(r.errorcode, "0");
    EXPECT_EQ(r.recode, "5");
    EXPECT_EQ(send(unlock_request(m_key, kSerial, code, m)).errorcode, kErrorCodeVoid);
}

TEST_F(RefServiceHandler, RequestsForAnUnknownSerialAreRefused)
{
    unlock_material m = sample_material();
    // Both unlock and status for a serial with no registration answer kErrorNoRegistration.
    EXPECT_EQ(send(unlock_request(m_key, "NOBODY", "ABC234", m)).errorcode, kErrorNoRegistration);
    EXPECT_EQ(send(status_request("NOBODY", "1", "1")).errorcode, kErrorNoRegistration);
}

TEST_F(RefServiceHandler, TextWithANulInsideIsMalformed)
{
    // Written into the request text by hand: no JSON builder keeps a NUL.
    auto with_serial = [&](const std::string& raw) {
        // The certificate is wrapped before the serial is swapped in, so only the serial text
        // changes. 11 is the length of PLACEHOLDER.
        std::string text = registration_request(m_key, "PLACEHOLDER", m_cert);
        const std::size_t at = text.find("PLACEHOLDER");
        EXPECT_NE(at, std::string::npos);
        return text.replace(at, 11, raw);
    };
    const struct
    {
        const char* what;
        std::string request;
    } refused[] = {
        {"escaped NUL in the serial", with_serial("NUL\\u0000TAIL")},
        {"raw NUL byte in the serial", with_serial(std::string("NUL\0TAIL", 8))},
        {"escaped NUL at the end of the serial", with_serial("NUL\\u0000")},
        {"escaped NUL in the request code",
         std::string(R"({"code":"5\u0000","sn":"NUL","sopinstatus":"0","unlockstatus":"0"})")},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        // Each refused case must answer kErrorMalformed, whether the NUL is escaped or raw and
        // whether it sits in the serial or in the request code.
        parsed_reply r = send(c.request);
        EXPECT_EQ(r.errorcode, kErrorMalformed);
        code_record rec;
        // NUL is the text before the NUL in every serial case, so a parser that cut at the NUL
        // would have stored a record under it.
        EXPECT_EQ(load_code(m_store, "NUL", rec), 0);
    }
    EXPECT_EQ(console_text(), "");

    // A backslash written out before "u0000" is six printable characters, no NUL.
    parsed_reply r = send(with_serial("A\\\\u0000"));
    // The control case is accepted and stored under seven characters: A, a backslash, u and four
    // zeros.
    EXPECT_EQ(r.errorcode, "0");
    code_record rec;
    EXPECT_EQ(load_code(m_store, "A\\u0000", rec), 1);
}

// The outcome's code, serial and detail strings together must contain neither the typed code,
// whether wrong or right, nor the hex run checked below.
TEST_F(RefServiceHandler, OutcomeNamesNoSecret)
{
    ASSERT_EQ(send(registration_request(m_key, kSerial, m_cert)).errorcode, "0");
    std::string code = code_from_outbox(m_ctx.outbox, kSerial);
    unlock_material m = sample_material();
    for (const std::string& typed : {std::string("ZZZZZZ"), code}) {
        send(unlock_request(m_key, kSerial, typed, m));
        std::string told = m_outcome.code + m_outcome.serial + m_outcome.detail;
        EXPECT_EQ(told.find(typed), std::string::npos) << told;
        EXPECT_EQ(told.find("0102030405"), std::string::npos) << told;
    }
}

// The inner scope closes the first store before the file is widened to 0644. Reopening must narrow
// it back to 0600 and keep the registration stored earlier.
TEST(RefServiceStore, ExistingDatabaseOpenToOthersIsNarrowed)
{
    temp_dir dir;
    const std::string path = dir.path() + "/service.db";
    {
        service_store store;
        std::string error;
        ASSERT_EQ(open_store(path, store, error), 0) << error;
        ASSERT_TRUE(store_registration(store, kSerial, reinterpret_cast<const unsigned char*>("c"),
                                       1, code_record{}, 1000));
    }
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);

    service_store store;
    std::string error;
    ASSERT_EQ(open_store(path, store, error), 0) << error;
    struct stat st = {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // What was stored is still there.
    code_record rec;
    EXPECT_EQ(load_code(store, kSerial, rec), 1);
}

} // namespace
