// lumora-unlock-service as a real program: init-demo, and serve reached over
// TLS on loopback by a plain OpenSSL client.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "service/settings.h"
#include "support/refservice_harness.h"
#include "testbed/pin_hash.h"
#include "testbed/service/refservice_config.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Starts lumora-unlock-service as a separate program and talks to it as an outside client would.
// init-demo is run, and its files, modes and settings are checked. serve is reached over TLS on
// loopback with plain OpenSSL. The RefServiceServe fixture builds a demo folder in SetUp but
// leaves starting to each test, so a test can first append settings to service.conf or pass extra
// environment. Raw sockets play silent and slow clients against the read time limit and the stop,
// and threads load the service with concurrent registrations.
const std::string kSerial = "DEMO0001        ";

// Returns the permission bits, including setuid, setgid and sticky. When stat fails it returns
// 0xFFFFFFFF, which equals no expected mode, so a missing file fails its check.
unsigned file_mode(const std::string& path)
{
    struct stat st
    {
    };
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFFFFF;
}

// Renders a 16-byte key in the same text form that client.conf stores, as the comparison with
// client.service.key requires. The log checks also use it to search for leaked keys.
std::string key_hex(const unsigned char key[16])
{
    return hex_text(key, 16, true);
}

// Runs init-demo with an explicit module path. Each file must get its mode and the folder 0700.
// The output must name the emulator state variable but never the key.
TEST(RefServiceInitDemo, WritesEveryFileWithItsMode)
{
    temp_dir tmp;
    const std::string dir = tmp.path() + "/demo";
    program_result r = run_service_program({"init-demo", dir, "--module", "/opt/emu/libx.so"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("LUMORA_EMULATOR_STATE=" + dir + "/token.state"), std::string::npos);

    struct expected_file
    {
        const char* name;
        unsigned mode;
    };
    for (expected_file f : {expected_file{"ca.pem", 0644},
                            {"server-cert.pem", 0600},
                            {"server-key.pem", 0600},
                            {"token-cert.der", 0644},
                            {"token.state", 0600},
                            {"service.conf", 0600},
                            {"client.conf", 0600}})
        EXPECT_EQ(file_mode(dir + "/" + f.name), f.mode) << f.name;
    EXPECT_EQ(file_mode(dir), 0700u);

    // Both sides hold the same key, and the tool reads its settings as written.
    refservice_config service;
    std::string error;
    ASSERT_EQ(load_refservice_config(dir + "/service.conf", service, error), 0) << error;
    EXPECT_EQ(service.port, 8090);
    EXPECT_EQ(service.listen, "127.0.0.1");
    EXPECT_EQ(service.database, dir + "/service.db");
    EXPECT_EQ(service.outbox, dir + "/outbox.log");
    lumora_settings client;
    ASSERT_EQ(load_settings(dir + "/client.conf", client, error), 0) << error;
    EXPECT_EQ(check_service_config(client.service, dir + "/client.conf", error), 0) << error;
    EXPECT_EQ(client.service.host, "localhost");
    // The client's key text must match the service's key bytes, so both ends wrap and unwrap with
    // the same key.
    EXPECT_EQ(client.service.key, key_hex(service.key));
    EXPECT_EQ(client.service.ca_file, dir + "/ca.pem");
    EXPECT_EQ(client.service.tls_min_version, TLS1_2_VERSION);
    EXPECT_EQ(client.module, "/opt/emu/libx.so");
    EXPECT_EQ(client.trace_file, dir + "/trace.log");
    EXPECT_EQ(r.output.find(client.service.key), std::string::npos) << "key printed";

    // The state opens with slot 0, the serial without its space padding, the certificate file and
    // the PIN digest, and the PIN starts blocked.
    std::string state = read_file(dir + "/token.state");
    EXPECT_EQ(state.rfind("[slot 0]\nserial = DEMO0001\ncert_file = token-cert.der\n"
                          "user_pin_sha256 = ",
                          0),
              0u)
        << state;
    EXPECT_NE(state.find("\nuser_pin_blocked = true\n"), std::string::npos) << state;

    // The token certificate and the server certificate both chain to ca.pem.
    std::string der = read_file(dir + "/token-cert.der");
    // d2i_X509 moves p past what it parsed; only the returned X509 is used.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* token = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(token, nullptr);
    char cn[128] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(token), NID_commonName, cn, sizeof cn);
    EXPECT_STREQ(cn, "Demo Token DEMO0001");
    // The store holds only ca.pem, so verification passes only if that CA signed the token
    // certificate.
    X509_STORE* store = X509_STORE_new();
    ASSERT_EQ(X509_STORE_load_file(store, (dir + "/ca.pem").c_str()), 1);
    X509_STORE_CTX* vctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(vctx, store, token, nullptr);
    EXPECT_EQ(X509_verify_cert(vctx), 1)
        << X509_verify_cert_error_string(X509_STORE_CTX_get_error(vctx));
    X509_STORE_CTX_free(vctx);
    X509_STORE_free(store);
    X509_free(token);
}

// A second init-demo on a finished folder exits 1, names --force and leaves service.conf as it
// was. With --force the files are rewritten with a fresh key and the earlier outbox is removed, so
// no old code remains.
TEST(RefServiceInitDemo, RefusesAnExistingSetupUnlessForced)
{
    temp_dir tmp;
    const std::string dir = tmp.path();
    ASSERT_EQ(run_service_program({"init-demo", dir}).exit_code, 0);
    append_to_file(dir + "/outbox.log", "OLD\tAAAAAA\n");
    const std::string before = read_file(dir + "/service.conf");

    program_result again = run_service_program({"init-demo", dir});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_NE(again.output.find("--force"), std::string::npos) << again.output;
    EXPECT_EQ(read_file(dir + "/service.conf"), before);

    program_result forced = run_service_program({"init-demo", "--force", dir});
    ASSERT_EQ(forced.exit_code, 0) << forced.output;
    EXPECT_NE(read_file(dir + "/service.conf"), before); // a fresh key
    EXPECT_NE(access((dir + "/outbox.log").c_str(), F_OK), 0) << "old codes kept";
    EXPECT_EQ(file_mode(dir + "/service.conf"), 0600u);
}

TEST(RefServiceInitDemo, RefusesPathsThatBreakTheSettingsFiles)
{
    temp_dir tmp;
    // A semicolon in the folder path is refused with exit code 1, and the folder is not even
    // created.
    program_result r = run_service_program({"init-demo", tmp.path() + "/a;b"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(access((tmp.path() + "/a;b").c_str(), F_OK), 0);
}

// A demo folder and a running service for one test.
class RefServiceServe : public testing::Test
{
protected:
    // Builds the demo folder only. Each test calls start() itself, after changing service.conf or
    // choosing the environment.
    void SetUp() override
    {
        ASSERT_FALSE(m_tmp.path().empty());
        std::string error;
        ASSERT_TRUE(make_demo(m_tmp.path() + "/demo", m_demo, error)) << error;
        m_outbox = m_demo.dir + "/outbox.log";
    }

    void start()
    {
        std::string error;
        ASSERT_TRUE(m_service.start(m_demo.service_conf, error)) << error;
    }

    tls_result exchange(const std::string& request, const tls_options& options = {})
    {
        return tls_exchange(m_service.port(), m_demo.ca_file, request, options);
    }

    // Failures are recorded but parsing still goes ahead, so the calling test then fails on its
    // field checks.
    parsed_reply ask(const std::string& request)
    {
        tls_result t = exchange(request);
        EXPECT_TRUE(t.connected) << t.error;
        EXPECT_FALSE(t.reply.empty()) << t.error;
        if (!t.reply.empty()) {
            EXPECT_EQ(t.reply.back(), '\n');
        }
        return parse_reply(t.reply);
    }

    // Registers the demo serial with the demo key and certificate, expects recode 3, and returns
    // the code the service appended to the outbox.
    std::string register_token()
    {
        parsed_reply r = ask(registration_request(m_demo.key, kSerial, m_demo.token_cert));
        EXPECT_EQ(r.errorcode, "0");
        EXPECT_EQ(r.recode, "3");
        return code_from_outbox(m_outbox, kSerial);
    }

    temp_dir m_tmp;
    demo_files m_demo;
    std::string m_outbox;
    service_process m_service;
};

TEST_F(RefServiceServe, RegistrationFromAForeignClient)
{
    start();
    std::string code = register_token();
    ASSERT_EQ(code.size(), 6u);
    // The outbox holds exactly one line: the padded serial, a tab and the code.
    EXPECT_EQ(read_file(m_outbox), kSerial + "\t" + code + "\n");
    EXPECT_EQ(file_mode(m_outbox), 0600u);
    std::size_t from = 0;
    auto line = m_service.wait_for_line("service code for ", from);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "service code for " + kSerial + ": " + code);
    EXPECT_EQ(m_service.stop(), 0) << m_service.output();
}

// Three uses succeed with recode 4. Each returns in sopin a command wrapped under the demo key,
// which, unwrapped, must match its own material and not the material of seed 9. The fourth use
// answers 4, the code being void after three uses.
TEST_F(RefServiceServe, UnlockCommandFitsTheMaterialAndServesThreeTimes)
{
    start();
    std::string code = register_token();
    for (unsigned char seed = 1; seed <= 3; ++seed) {
        unlock_material m = sample_material(seed);
        parsed_reply r = ask(unlock_request(m_demo.key, kSerial, code, m));
        ASSERT_EQ(r.errorcode, "0") << "use " << int(seed);
        EXPECT_EQ(r.recode, "4");
        std::vector<unsigned char> command = unwrap(m_demo.key, r.sopin);
        EXPECT_TRUE(verify_unlock_command(command.data(), command.size(), m));
        EXPECT_FALSE(verify_unlock_command(command.data(), command.size(), sample_material(9)));
    }
    EXPECT_EQ(ask(unlock_request(m_demo.key, kSerial, code, sample_material())).errorcode, "4");
}

TEST_F(RefServiceServe, FiveWrongTriesVoidTheCode)
{
    start();
    std::string code = register_token();
    unlock_material m = sample_material();
    // Chosen to differ from the issued code. Five wrong tries each answer 3, after which even the
    // right code answers 4.
    std::string wrong = code == "222222" ? "333333" : "222222";
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(ask(unlock_request(m_demo.key, kSerial, wrong, m)).errorcode, "3") << i;
    EXPECT_EQ(ask(unlock_request(m_demo.key, kSerial, code, m)).errorcode, "4");
}

TEST_F(RefServiceServe, StatusReportIsRecordedAndEndsTheCode)
{
    start();
    std::string code = register_token();
    unlock_material m = sample_material();
    ASSERT_EQ(ask(unlock_request(m_demo.key, kSerial, code, m)).errorcode, "0");
    // After one unlock, a status report answers recode 5, and the same code is then refused with
    // 4.
    parsed_reply r = ask(status_request(kSerial, "1", "1"));
    EXPECT_EQ(r.errorcode, "0");
    EXPECT_EQ(r.recode, "5");
    EXPECT_EQ(ask(unlock_request(m_demo.key, kSerial, code, m)).errorcode, "4");
}

// One malformed-request row. The builder gets the demo key and certificate, and the captureless
// lambdas in kMalformed convert to this function pointer.
struct malformed_case
{
    const char* name;
    std::string (*request)(const unsigned char* key, const std::vector<unsigned char>& cert);
    const char* errorcode;
};

// Wraps any data under the key into an unlock request (code 4) for the padded demo serial, so the
// data part alone can be malformed on purpose.
std::string with_data(const unsigned char* key, const std::string& data)
{
    return "{\"code\":\"4\",\"sn\":\"DEMO0001        \",\"data\":\"" + wrap(key, data) + "\"}\n";
}

// Takes a valid unlock payload and swaps one member's string value. at finds the quoted member
// name, the colon after it plus two steps past the colon and the opening quote, and end is the
// closing quote. For algtype the value becomes DES. The member must appear in unlock_data's text.
std::string bad_unlock_data(const unsigned char* key, const char* member, const char* value)
{
    std::string data = unlock_data("ABC234", sample_material());
    std::size_t at = data.find(std::string("\"") + member + "\":\"");
    std::size_t start = data.find(':', at) + 2;
    std::size_t end = data.find('"', start);
    return with_data(key, data.replace(start, end - start, value));
}

// Every row expects errorcode 2 except the last, where a well-formed unlock for an unregistered
// serial expects 1. The certinfo rows send text that is not DER, a certificate wrapped under
// another key and a certificate with one trailing byte.
const malformed_case kMalformed[] = {
    {"empty_line", [](auto, auto&) { return std::string("\n"); }, "2"},
    {"not_json", [](auto, auto&) { return std::string("hello\n"); }, "2"},
    {"array", [](auto, auto&) { return std::string("[\"3\"]\n"); }, "2"},
    {"cut_object", [](auto, auto&) { return std::string("{\"code\":\"3\",\n"); }, "2"},
    {"no_code", [](auto, auto&) { return std::string("{\"sn\":\"DEMO0001\"}\n"); }, "2"},
    {"numeric_code", [](auto, auto&) { return std::string("{\"code\":3,\"sn\":\"X\"}\n"); }, "2"},
    {"unknown_code", [](auto, auto&) { return std::string("{\"code\":\"9\",\"sn\":\"X\"}\n"); },
     "2"},
    {"no_sn", [](auto, auto&) { return std::string("{\"code\":\"5\",\"sopinstatus\":\"0\"}\n"); },
     "2"},
    {"sn_with_line_feed",
     [](auto key, auto& cert) { return registration_request(key, "DEMO\\nX\\tABCDEF", cert); },
     "2"},
    {"sn_too_long",
     [](auto key, auto& cert) { return registration_request(key, std::string(65, 'S'), cert); },
     "2"},
    {"no_certinfo", [](auto, auto&) { return std::string("{\"code\":\"3\",\"sn\":\"X\"}\n"); },
     "2"},
    {"certinfo_not_a_certificate",
     [](auto key, auto&) {
         return "{\"code\":\"3\",\"sn\":\"X\",\"certinfo\":\"" + wrap(key, "not DER") + "\"}\n";
     },
     "2"},
    {"certinfo_wrong_key",
     [](auto, auto& cert) {
         // A key other than the demo's; a certificate wrapped under it must be refused.
         unsigned char other[16] = {1};
         return registration_request(other, "X", cert);
     },
     "2"},
    {"certinfo_with_trailing_bytes",
     [](auto key, auto& cert) {
         std::vector<unsigned char> longer = cert;
         longer.push_back(0);
         return registration_request(key, "X", longer);
     },
     "2"},
    {"data_not_json", [](auto key, auto&) { return with_data(key, "verifycode=1"); }, "2"},
    {"data_without_code", [](auto key, auto&) { return with_data(key, "{\"sessionkey\":\"00\"}"); },
     "2"},
    {"short_session_key",
     [](auto key, auto&) { return bad_unlock_data(key, "sessionkey", "0011"); }, "2"},
    {"mac_key_not_hex",
     [](auto key, auto&) {
         return bad_unlock_data(key, "mackey", "ZZ112233445566778899AABBCCDDEEFF");
     },
     "2"},
    {"long_challenge",
     [](auto key, auto&) { return bad_unlock_data(key, "challengeCode", "00112233445566778"); },
     "2"},
    {"other_algorithm", [](auto key, auto&) { return bad_unlock_data(key, "algtype", "DES"); },
     "2"},
    {"status_flag_two", [](auto, auto&) { return status_request("DEMO0001        ", "2", "0"); },
     "2"},
    {"over_long",
     [](auto, auto&) { return "{\"code\":\"3\",\"sn\":\"" + std::string(25000, 'A') + "\"}\n"; },
     "2"},
    {"unlock_unregistered",
     [](auto key, auto&) { return unlock_request(key, "NOBODY", "ABC234", sample_material()); },
     "1"},
};

// Each row uses its own TLS connection and must still be answered. Afterwards the outbox is still
// empty and a normal registration still works.
TEST_F(RefServiceServe, MalformedRequestsAreAnsweredAndServingGoesOn)
{
    start();
    for (const malformed_case& c : kMalformed) {
        tls_result t = exchange(c.request(m_demo.key, m_demo.token_cert));
        ASSERT_TRUE(t.connected) << c.name << ": " << t.error;
        parsed_reply r = parse_reply(t.reply);
        EXPECT_EQ(r.errorcode, c.errorcode) << c.name << ": " << t.reply;
    }
    // Nothing was registered on the way, and the service still works.
    EXPECT_EQ(read_file(m_outbox), "");
    EXPECT_EQ(register_token().size(), 6u);
    EXPECT_EQ(m_service.stop(), 0) << m_service.output();
}

TEST_F(RefServiceServe, RequestWithoutLineFeedIsAnsweredWhenComplete)
{
    start();
    std::string request = registration_request(m_demo.key, kSerial, m_demo.token_cert);
    // Drops the final line feed; the service must still answer once the JSON object is complete.
    request.pop_back();
    tls_result t = exchange(request);
    EXPECT_EQ(parse_reply(t.reply).errorcode, "0") << t.error;
}

TEST_F(RefServiceServe, DatabaseSurvivesARestart)
{
    start();
    std::string code = register_token();
    unlock_material m = sample_material();
    const std::string wrong = code == "222222" ? "333333" : "222222";
    // Four wrong tries, one short of the limit, are made before the service is stopped. A second
    // process is then started on the same files.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(ask(unlock_request(m_demo.key, kSerial, wrong, m)).errorcode, "3");
    ASSERT_EQ(m_service.stop(), 0) << m_service.output();

    service_process again;
    std::string error;
    ASSERT_TRUE(again.start(m_demo.service_conf, error)) << error;
    // The code is still known, and so are the four wrong tries: one more ends it.
    auto send = [&](const std::string& req) {
        return parse_reply(tls_exchange(again.port(), m_demo.ca_file, req).reply);
    };
    // The right code still unlocks (its first use). The fifth wrong try answers 3 and voids the
    // code, so the right code is then refused with 4.
    EXPECT_EQ(send(unlock_request(m_demo.key, kSerial, code, m)).errorcode, "0");
    EXPECT_EQ(send(unlock_request(m_demo.key, kSerial, wrong, m)).errorcode, "3");
    EXPECT_EQ(send(unlock_request(m_demo.key, kSerial, code, m)).errorcode, "4");
    EXPECT_EQ(again.stop(), 0) << again.output();
}

TEST_F(RefServiceServe, OldProtocolVersionsAreRefused)
{
    // A system policy that allows everything, so that only the service's own
    // floor can refuse the old versions.
    const std::string policy = m_tmp.path() + "/openssl.cnf";
    append_to_file(policy, "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\n"
                           "system_default = tls\n[tls]\nMinProtocol = TLSv1\n"
                           "CipherString = DEFAULT@SECLEVEL=0\n");
    std::string error;
    // The extra environment entry makes the service's OpenSSL read the permissive policy written
    // above.
    ASSERT_TRUE(m_service.start(m_demo.service_conf, error, 30, {"OPENSSL_CONF=" + policy}))
        << error;

    std::string request = status_request("NOBODY", "0", "0");
    // Capped at TLS 1.0 or 1.1, the client never completes a handshake and gets no reply.
    for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
        tls_options old;
        old.max_version = version;
        tls_result t = exchange(request, old);
        EXPECT_FALSE(t.connected) << version;
        EXPECT_EQ(t.reply, "") << version;
    }
    // Pinned to TLS 1.2 or 1.3, the exchange works and answers 1, since NOBODY has no
    // registration.
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        tls_options o;
        o.min_version = version;
        o.max_version = version;
        tls_result ok = exchange(request, o);
        EXPECT_TRUE(ok.connected) << version << ": " << ok.error;
        EXPECT_EQ(parse_reply(ok.reply).errorcode, "1") << version;
    }
    std::size_t from = 0;
    EXPECT_TRUE(m_service.wait_for_line("handshake failed", from));
}

// A TCP connection that says nothing; closed with the object.
struct silent_peer
{
    // Stays -1 when connect fails, which the tests check before use; the destructor closes only a
    // valid descriptor.
    int fd = -1;
    explicit silent_peer(uint16_t port)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~silent_peer()
    {
        if (fd >= 0)
            close(fd);
    }
};

// With a 1-second read limit, several idle connections must not keep a real request from being
// answered: a TCP connection that never starts TLS, a TLS connection that sends no request and a
// second silent TCP connection. The service logs the request that timed out.
TEST_F(RefServiceServe, SilentClientsDoNotHoldTheService)
{
    append_to_file(m_demo.service_conf, "read_timeout_seconds = 1\n");
    start();
    silent_peer before_handshake(m_service.port());
    ASSERT_GE(before_handshake.fd, 0);
    tls_result quiet = exchange("", tls_options{0, 0, 5});
    ASSERT_TRUE(quiet.connected) << quiet.error;
    EXPECT_EQ(quiet.reply, "");

    // The service answers while the silent connection is still open.
    silent_peer waiting(m_service.port());
    tls_result t = exchange(status_request("NOBODY", "0", "0"), tls_options{0, 0, 10});
    EXPECT_EQ(parse_reply(t.reply).errorcode, "1") << t.error;
    std::size_t from = 0;
    EXPECT_TRUE(m_service.wait_for_line("no complete request within 1 s", from));
}

// A client that starts a TLS handshake and then sends one byte of it at a
// time, never finishing; tells when the service hung up on it.
class trickling_peer
{
public:
    // Connects and sends the header, then starts a thread that, at each interval, sends one byte
    // and checks whether the service closed the socket.
    trickling_peer(uint16_t port, std::chrono::milliseconds every)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd < 0 || connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return;
        // Taken after connect, so hung_up_after counts from the open connection.
        m_started = steady::now();
        // A handshake record that promises 512 bytes.
        const unsigned char header[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
        if (send(m_fd, header, sizeof header, MSG_NOSIGNAL) != sizeof header)
            return;
        m_thread = std::thread([this, every] {
            while (!m_done) {
                std::this_thread::sleep_for(every);
                pollfd p{m_fd, POLLIN, 0};
                char byte = 0;
                // The service has closed the socket when it is readable but recv gives 0 or an
                // error, or when a send fails. A byte that was received is consumed and sent back
                // as the next trickled byte.
                if ((poll(&p, 1, 0) > 0 && recv(m_fd, &byte, 1, 0) <= 0) ||
                    send(m_fd, &byte, 1, MSG_NOSIGNAL) != 1) {
                    // The duration is written before the atomic flag is set, so a reader that sees
                    // m_hung_up true also sees this value.
                    m_hung_up_after = steady::now() - m_started;
                    m_hung_up = true;
                    return;
                }
            }
        });
    }
    // Stops and joins the thread before closing the socket, so the thread never touches a closed
    // descriptor.
    ~trickling_peer()
    {
        m_done = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            close(m_fd);
    }
    // True only when connect and the header send both succeeded, since only then is the thread
    // started.
    bool connected() const { return m_thread.joinable(); }
    // How long after connecting the service hung up; nullopt while it has not.
    std::optional<steady::duration> hung_up_after() const
    {
        if (!m_hung_up)
            return std::nullopt;
        return m_hung_up_after;
    }

private:
    int m_fd = -1;
    steady::time_point m_started;
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_hung_up{false};
    steady::duration m_hung_up_after{};
    std::thread m_thread;
};

// While one client trickles a handshake, another is answered within 2 s and the slow one is not
// dropped. The stop then takes under 1 s and logs that the service is stopping.
TEST_F(RefServiceServe, SlowClientHoldsNeitherOthersNorTheStop)
{
    start();
    trickling_peer slow(m_service.port(), 200ms);
    ASSERT_TRUE(slow.connected());
    // Lets the slow peer send at least one byte, so its handshake is under way when the other
    // client asks.
    std::this_thread::sleep_for(300ms);

    // Answered at once although the slow handshake is still going on.
    const auto asked = steady::now();
    tls_result t = exchange(status_request("NOBODY", "0", "0"), tls_options{0, 0, 5});
    EXPECT_EQ(parse_reply(t.reply).errorcode, "1") << t.error;
    EXPECT_LT(steady::now() - asked, 2s);
    EXPECT_FALSE(slow.hung_up_after());

    // The stop drops the connection still waiting for its client.
    const auto stopping = steady::now();
    EXPECT_EQ(m_service.stop(), 0) << m_service.output();
    EXPECT_LT(steady::now() - stopping, 1s);
    EXPECT_NE(m_service.output().find("the service is stopping"), std::string::npos)
        << m_service.output();
}

// With a 2-second limit and a byte every 300 ms, the service must hang up about 2 s after the
// connect, at least 1.9 s and under 3.5 s. The limit thus covers the whole connection, not each
// read.
TEST_F(RefServiceServe, TheWholeConnectionIsBoundedByTheTimeLimit)
{
    append_to_file(m_demo.service_conf, "read_timeout_seconds = 2\n");
    start();
    // Each byte comes well within the limit; all of them never do.
    trickling_peer slow(m_service.port(), 300ms);
    ASSERT_TRUE(slow.connected());
    // Waits at most 6 s, three times the limit.
    const auto limit = steady::now() + 6s;
    while (!slow.hung_up_after() && steady::now() < limit)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(slow.hung_up_after()) << "still connected after 6 s";
    EXPECT_GE(*slow.hung_up_after(), 1900ms);
    EXPECT_LT(*slow.hung_up_after(), 3500ms);
}

TEST_F(RefServiceServe, StopFinishesTheRequestInHand)
{
    start();
    trickling_peer slow(m_service.port(), 200ms);
    tls_options options;
    // Runs after the request is sent, so the stop comes while the request is in hand and a slow
    // peer is also connected. The request must still be answered with recode 3, the code must
    // reach the outbox and the stop must exit with 0.
    options.after_request = [this] { m_service.terminate(); };
    tls_result t = exchange(registration_request(m_demo.key, kSerial, m_demo.token_cert), options);
    parsed_reply r = parse_reply(t.reply);
    EXPECT_EQ(r.errorcode, "0") << t.error;
    EXPECT_EQ(r.recode, "3");
    EXPECT_EQ(m_service.stop(), 0) << m_service.output();
    EXPECT_EQ(code_from_outbox(m_outbox, kSerial).size(), 6u);
}

TEST_F(RefServiceServe, ConcurrentRegistrationsAreAllAnswered)
{
    start();
    // 24 clients register at once, each with its own serial from LOAD0000 to LOAD0023. Each must
    // get errorcode 0, and the outbox must end with 24 lines.
    constexpr int kClients = 24;
    std::vector<std::string> errorcodes(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            // 17 bytes hold the 8-character serial and its NUL.
            char serial[17];
            std::snprintf(serial, sizeof serial, "LOAD%04d", i);
            tls_result t =
                tls_exchange(m_service.port(), m_demo.ca_file,
                             registration_request(m_demo.key, serial, m_demo.token_cert));
            // Each thread writes only its own slot, and all joins finish before the vector is
            // read.
            errorcodes[i] = parse_reply(t.reply).errorcode;
        });
    }
    for (std::thread& c : clients)
        c.join();
    EXPECT_EQ(errorcodes, std::vector<std::string>(kClients, "0"));
    EXPECT_EQ(m_service.stop(), 0) << m_service.output();
    // Every code reached the outbox, one line each.
    const std::string outbox = read_file(m_outbox);
    EXPECT_EQ(std::count(outbox.begin(), outbox.end(), '\n'), kClients) << outbox;
}

TEST_F(RefServiceServe, LogHoldsNoSecret)
{
    // A registration, an unlock, a wrong unlock and a status report make the log checked below.
    start();
    std::string code = register_token();
    unlock_material m = sample_material();
    ASSERT_EQ(ask(unlock_request(m_demo.key, kSerial, code, m)).errorcode, "0");
    const std::string wrong = code == "222222" ? "333333" : "222222";
    ask(unlock_request(m_demo.key, kSerial, wrong, m));
    ask(status_request(kSerial, "0", "0"));
    ASSERT_EQ(m_service.stop(), 0);
    std::string log = m_service.output();

    // The code shows once, in its delivery line, and nowhere else.
    std::size_t first = log.find(code);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find(code, first + 1), std::string::npos) << log;
    EXPECT_EQ(log.find(wrong), std::string::npos) << log;
    EXPECT_EQ(log.find(key_hex(m_demo.key)), std::string::npos) << log;
    EXPECT_EQ(log.find(key_hex(m.session_key)), std::string::npos) << log;
    // One line per request, with the serial.
    std::size_t lines = 0;
    // Each search starts one past the previous hit, so every occurrence is counted; the four
    // requests for the serial give four lines.
    for (std::size_t at = 0; (at = log.find("sn=\"DEMO0001        \"", at)) != std::string::npos;
         ++at)
        ++lines;
    EXPECT_EQ(lines, 4u) << log;
}

TEST_F(RefServiceServe, StopsCleanlyOnSignal)
{
    start();
    // A plain start and stop must exit with 0 and log that the service stopped.
    EXPECT_EQ(m_service.stop(), 0);
    EXPECT_NE(m_service.output().find("stopped"), std::string::npos) << m_service.output();
}

// Each bad service.conf is written over the last, and serve is started with port 0. It must exit
// 1, name the offending setting, never reach listening and never print the key's text. The cases
// are a short key, listening on all addresses, a port above 65535, an unknown setting name and a
// valid key with no cert_file.
TEST(RefServiceConfig, BadSettingsStopTheStart)
{
    temp_dir tmp;
    const std::string conf = tmp.path() + "/service.conf";
    struct bad_case
    {
        const char* text;
        const char* named;
    };
    for (bad_case c : {bad_case{"[service]\nkey = 0011\n", "key"},
                       {"[service]\nlisten = 0.0.0.0\n", "listen"},
                       {"[service]\nport = 70000\n", "port"},
                       {"[service]\nkee = 1\n", "kee"},
                       {"[service]\nkey = 00112233445566778899AABBCCDDEEFF\n", "cert_file"}}) {
        std::ofstream(conf, std::ios::trunc) << c.text;
        program_result r = run_service_program({"serve", "--config", conf, "--port", "0"}, 30);
        EXPECT_EQ(r.exit_code, 1) << c.text;
        EXPECT_NE(r.output.find(c.named), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("listening"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("00112233"), std::string::npos) << r.output;
    }
}

} // namespace
