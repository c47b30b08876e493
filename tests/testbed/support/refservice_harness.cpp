/*
 * Runs the service program as a child process, collects its combined output through a non-blocking
 * pipe, and talks to it over TLS with a separate OpenSSL client. spawn, drain and reap form the
 * process path. run_service_program uses them once for a one-shot command, while service_process
 * keeps the pipe and the accumulated text across calls so wait_for_line can scan it for whole
 * lines. tls_exchange connects to loopback, writes one request and reads until the service closes.
 * The remaining helpers build request lines with envelopes, parse replies, and read back the demo
 * folder and the outbox.
 */
#include "refservice_harness.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cjson/cJSON.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "service/envelope.h"
#include "testbed/pin_hash.h"
#include "testbed/service/refservice_config.h"

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

namespace {

// Clamped at zero so the result can go straight to poll: a past deadline must not become a
// negative timeout, which poll treats as waiting forever.
int ms_until(steady::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Starts the service program with standard output and error on one pipe.
pid_t spawn(const std::vector<std::string>& args, int& out_fd,
            const std::vector<std::string>& env = {})
{
    // O_CLOEXEC keeps both ends out of the executed program; the dup2 copies on 1 and 2 do not
    // carry the flag, so the child still writes into the pipe.
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        // putenv keeps the pointer rather than a copy; the strings stay alive in the child's copy
        // of memory until execv replaces it.
        for (const std::string& e : env)
            putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        std::string program = LUMORA_REFSERVICE_PROGRAM;
        argv.push_back(program.data());
        // execv wants non-const char pointers, so the arguments are copied into writable strings
        // first.
        std::vector<std::string> copy = args;
        for (std::string& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Exit code 127 tells the caller that exec itself failed.
        _exit(127);
    }
    // The parent drops its write end on both paths, so reads reach end of file once the child's
    // copies are closed.
    close(pipefd[1]);
    if (pid < 0) {
        close(pipefd[0]);
        return -1;
    }
    out_fd = pipefd[0];
    // Non-blocking, so drain can read until EAGAIN without stalling.
    fcntl(out_fd, F_SETFL, fcntl(out_fd, F_GETFL) | O_NONBLOCK);
    return pid;
}

// Reads what `fd` has within `wait_ms`; false at end of file.
bool drain(int fd, std::string& into, int wait_ms)
{
    pollfd p{fd, POLLIN, 0};
    // A timeout or poll error counts as "nothing yet", not end of file, so callers keep going.
    if (poll(&p, 1, wait_ms) <= 0)
        return true;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // n == 0 is end of file and returns false; EAGAIN means the pipe is empty for now and
        // returns true; any other read error returns false.
        return n < 0 && (errno == EAGAIN || errno == EINTR);
    }
}

// Waits for `pid` until `deadline`; kills it when time is up. The exit code, or -1.
int reap(pid_t pid, steady::time_point deadline)
{
    int status = 0;
    for (;;) {
        // Polled with WNOHANG every 20 ms so the deadline can be checked between tries.
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0)
            return -1;
        if (steady::now() >= deadline) {
            kill(pid, SIGKILL);
            // The blocking wait after SIGKILL reaps the child so no zombie is left.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

struct ctx_deleter
{
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct ssl_deleter
{
    void operator()(SSL* s) const { SSL_free(s); }
};

std::string ssl_error_text()
{
    // Takes the first queued error and discards the rest; an empty queue, as after a plain close
    // by the peer, is reported as "closed".
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0)
        return "closed";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

std::string json_string_member(const cJSON* object, const char* name)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : "";
}

} // namespace

temp_dir::temp_dir()
{
    // mkdtemp fills in the Xs in place; on failure m_path stays empty and the destructor removes
    // nothing.
    char templ[] = "/tmp/refservice-XXXXXX";
    if (mkdtemp(templ))
        m_path = templ;
}

temp_dir::~temp_dir()
{
    // The error_code overload keeps remove_all from throwing out of the destructor.
    std::error_code ec;
    if (!m_path.empty())
        fs::remove_all(m_path, ec);
}

program_result run_service_program(const std::vector<std::string>& args, int timeout_seconds)
{
    program_result result;
    int fd = -1;
    pid_t pid = spawn(args, fd);
    // When spawning fails, the result keeps exit code -1 and empty output.
    if (pid < 0)
        return result;
    auto deadline = steady::now() + std::chrono::seconds(timeout_seconds);
    // Drains until end of file or the deadline. max(1, …) still gives a 1 ms poll when no time is
    // left, and reap then uses the same deadline, so a program that closed its output but keeps
    // running is killed.
    while (drain(fd, result.output, std::max(1, ms_until(deadline))) && ms_until(deadline) > 0) {
    }
    close(fd);
    result.exit_code = reap(pid, deadline);
    return result;
}

service_process::~service_process()
{
    // SIGKILL whatever is still recorded; stop sets m_pid to -1, so a stopped process is not
    // signalled again.
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
    if (m_out >= 0)
        close(m_out);
}

bool service_process::start(const std::string& config, std::string& error, int timeout_seconds,
                            const std::vector<std::string>& env, uint16_t port)
{
    m_text.clear();
    m_pid = spawn({"serve", "--config", config, "--port", std::to_string(port)}, m_out, env);
    if (m_pid < 0) {
        error = "cannot start the service";
        return false;
    }
    std::size_t from = 0;
    // Searches all output from the start. On failure m_pid stays set, so the destructor still
    // kills the process.
    auto line = wait_for_line("listening on 127.0.0.1:", from, timeout_seconds);
    if (!line) {
        error = "no \"listening\" line; output:\n" + m_text;
        return false;
    }
    m_port = static_cast<uint16_t>(
        std::atoi(line->c_str() + line->find("127.0.0.1:") + std::strlen("127.0.0.1:")));
    return m_port != 0;
}

void service_process::read_available(int wait_ms)
{
    // At end of file or a read error the pipe is closed and m_out becomes -1, which wait_for_line
    // and stop take as "no more output".
    if (m_out >= 0 && !drain(m_out, m_text, wait_ms)) {
        close(m_out);
        m_out = -1;
    }
}

std::optional<std::string> service_process::wait_for_line(const std::string& needle,
                                                          std::size_t& from, int timeout_seconds)
{
    auto deadline = steady::now() + std::chrono::seconds(timeout_seconds);
    for (;;) {
        // A match whose line has no line feed yet is not returned; more is read until the line is
        // complete.
        std::size_t at = m_text.find(needle, from);
        if (at != std::string::npos) {
            std::size_t end = m_text.find('\n', at);
            if (end != std::string::npos) {
                // rfind from the match finds the line feed before it, so the returned text is the
                // whole line, not just from the needle on.
                std::size_t begin = m_text.rfind('\n', at);
                begin = begin == std::string::npos ? 0 : begin + 1;
                // Moving `from` past the line feed lets the next call with the same `from` find
                // only later lines.
                from = end + 1;
                return m_text.substr(begin, end - begin);
            }
        }
        // Text already gathered is searched before this check, so a line written just before the
        // pipe closed is still found.
        if (m_out < 0 || ms_until(deadline) == 0)
            return std::nullopt;
        // Reads in slices of at most 200 ms so the search repeats as output arrives.
        read_available(std::min(200, std::max(1, ms_until(deadline))));
    }
}

const std::string& service_process::output()
{
    read_available(0);
    return m_text;
}

void service_process::terminate()
{
    if (m_pid > 0)
        kill(m_pid, SIGTERM);
}

int service_process::stop(int timeout_seconds)
{
    if (m_pid <= 0)
        return -1;
    kill(m_pid, SIGTERM);
    auto deadline = steady::now() + std::chrono::seconds(timeout_seconds);
    // If the process does not exit before the deadline, reap kills it and gives -1.
    int code = reap(m_pid, deadline);
    m_pid = -1;
    // Collects the rest of the output until end of file, each read waiting up to 100 ms.
    while (m_out >= 0)
        read_available(100);
    return code;
}

tls_result tls_exchange(uint16_t port, const std::string& ca_file, const std::string& request,
                        const tls_options& options)
{
    tls_result result;
    // The unique_ptr deleters free the context and the connection on every return path.
    std::unique_ptr<SSL_CTX, ctx_deleter> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr) != 1) {
        result.error = "client context: " + ssl_error_text();
        return result;
    }
    // With SSL_VERIFY_PEER the handshake fails unless the chain verifies against ca_file.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (options.max_version != 0 && options.max_version < TLS1_2_VERSION)
        // The library refuses the old versions at the default security level.
        SSL_CTX_set_security_level(ctx.get(), 0);
    if (options.min_version != 0)
        SSL_CTX_set_min_proto_version(ctx.get(), options.min_version);
    if (options.max_version != 0)
        SSL_CTX_set_max_proto_version(ctx.get(), options.max_version);

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The timeouts bound each blocking socket read and write, so SSL_read and SSL_write cannot
    // hang past them.
    timeval tv{options.timeout_seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        result.error = std::string("connect: ") + std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return result;
    }
    std::unique_ptr<SSL, ssl_deleter> ssl(SSL_new(ctx.get()));
    // SSL_set1_host adds a name check: the certificate must also match localhost.
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_set1_host(ssl.get(), "localhost") != 1 ||
        SSL_connect(ssl.get()) != 1) {
        result.error = "handshake: " + ssl_error_text();
        close(fd);
        return result;
    }
    // Set once the handshake succeeds; it stays true even if the write or the read fails
    // afterwards.
    result.connected = true;
    // An empty request sends nothing and only reads what the service sends on its own.
    if (!request.empty() &&
        SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) {
        result.error = "write: " + ssl_error_text();
    } else {
        if (options.after_request)
            options.after_request();
        char buf[4096];
        int n;
        while ((n = SSL_read(ssl.get(), buf, sizeof buf)) > 0)
            result.reply.append(buf, static_cast<std::size_t>(n));
        int err = SSL_get_error(ssl.get(), n);
        // ZERO_RETURN is a proper TLS close. SYSCALL with some reply received is taken as the
        // service dropping TCP after answering. Any other case records an error, and the reply
        // gathered so far is kept.
        if (err != SSL_ERROR_ZERO_RETURN && !(err == SSL_ERROR_SYSCALL && result.reply.size()))
            result.error = "read: " + ssl_error_text();
        // Clears the queue so later calls on this thread do not see errors from this exchange.
        ERR_clear_error();
    }
    close(fd);
    return result;
}

std::string read_file(const std::string& path)
{
    // A missing or unreadable file gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void append_to_file(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::app);
    out << text;
}

bool make_demo(const std::string& dir, demo_files& out, std::string& error)
{
    program_result r = run_service_program({"init-demo", dir});
    if (r.exit_code != 0) {
        error = "init-demo failed: " + r.output;
        return false;
    }
    out.dir = dir;
    out.ca_file = dir + "/ca.pem";
    out.service_conf = dir + "/service.conf";
    out.client_conf = dir + "/client.conf";
    refservice_config cfg;
    if (load_refservice_config(out.service_conf, cfg, error) != 0)
        return false;
    // The key comes from the service config that init-demo wrote, not from a file of its own.
    std::memcpy(out.key, cfg.key, sizeof out.key);
    std::string der = read_file(dir + "/token-cert.der");
    out.token_cert.assign(der.begin(), der.end());
    // A missing or empty token-cert.der returns false without setting `error`.
    return !out.token_cert.empty();
}

std::string wrap(const unsigned char key[16], const std::vector<unsigned char>& plain)
{
    std::vector<char> text(kEnvelopeCapacity);
    // len goes in as the buffer capacity and comes back as the length written; on failure the
    // result is an empty string.
    int len = kEnvelopeCapacity;
    if (wrap_envelope_with_key(key, plain.data(), static_cast<int>(plain.size()), text.data(),
                               &len) != 0)
        return {};
    return std::string(text.data(), static_cast<std::size_t>(len));
}

std::string wrap(const unsigned char key[16], const std::string& plain)
{
    return wrap(key, std::vector<unsigned char>(plain.begin(), plain.end()));
}

std::vector<unsigned char> unwrap(const unsigned char key[16], const std::string& envelope)
{
    // On failure an empty vector comes back, the same as an empty plaintext.
    std::vector<unsigned char> plain(kEnvelopeCapacity);
    int len = kEnvelopeCapacity;
    if (unwrap_envelope_with_key(key, envelope.data(), static_cast<int>(envelope.size()),
                                 plain.data(), &len) != 0)
        return {};
    plain.resize(static_cast<std::size_t>(len));
    return plain;
}

std::string registration_request(const unsigned char key[16], const std::string& serial,
                                 const std::vector<unsigned char>& cert)
{
    // Values are pasted in without JSON escaping, so the serial must not hold quotes or
    // backslashes.
    return "{\"code\":\"3\",\"sn\":\"" + serial + "\",\"certinfo\":\"" + wrap(key, cert) + "\"}\n";
}

std::string unlock_data(const std::string& code, const unlock_material& m, const std::string& alg)
{
    // The 16-byte keys and IV and the 8-byte challenge go through hex_text with its flag set to
    // true.
    return "{\"verifycode\":\"" + code + "\",\"sessionkey\":\"" +
           hex_text(m.session_key, 16, true) + "\",\"mackey\":\"" + hex_text(m.mac_key, 16, true) +
           "\",\"algtype\":\"" + alg + "\",\"macIv\":\"" + hex_text(m.mac_iv, 16, true) +
           "\",\"challengeCode\":\"" + hex_text(m.challenge, 8, true) + "\"}";
}

std::string unlock_request(const unsigned char key[16], const std::string& serial,
                           const std::string& code, const unlock_material& m)
{
    // The unlock data is built with the default algorithm, "AES".
    return "{\"code\":\"4\",\"sn\":\"" + serial + "\",\"data\":\"" +
           wrap(key, unlock_data(code, m)) + "\"}\n";
}

std::string status_request(const std::string& serial, const std::string& sopin,
                           const std::string& unlock)
{
    return "{\"code\":\"5\",\"sn\":\"" + serial + "\",\"sopinstatus\":\"" + sopin +
           "\",\"unlockstatus\":\"" + unlock + "\"}\n";
}

parsed_reply parse_reply(const std::string& text)
{
    parsed_reply r;
    cJSON* json = cJSON_ParseWithLength(text.data(), text.size());
    // Invalid text, or JSON that is not an object such as an array, leaves is_json false and every
    // member empty.
    if (cJSON_IsObject(json)) {
        r.is_json = true;
        r.errorcode = json_string_member(json, "errorcode");
        r.recode = json_string_member(json, "recode");
        r.sopin = json_string_member(json, "sopin");
    }
    cJSON_Delete(json);
    return r;
}

unlock_material sample_material(unsigned char seed)
{
    unlock_material m{};
    // With seed 1 the bytes are 0x01–0x10 for the session key, 0x43–0x52 for the MAC key,
    // 0x85–0x94 for the IV and 0xC7–0xCE for the challenge; larger seeds wrap modulo 256.
    for (int i = 0; i < 16; ++i) {
        m.session_key[i] = static_cast<unsigned char>(seed + i);
        m.mac_key[i] = static_cast<unsigned char>(seed * 3 + 0x40 + i);
        m.mac_iv[i] = static_cast<unsigned char>(seed * 5 + 0x80 + i);
    }
    for (int i = 0; i < 8; ++i)
        m.challenge[i] = static_cast<unsigned char>(seed * 7 + 0xC0 + i);
    return m;
}

std::string code_from_outbox(const std::string& outbox, const std::string& serial)
{
    std::istringstream in(read_file(outbox));
    std::string line, code;
    // Lines have the form serial, tab, code. Requiring the tab stops serial "12" from matching
    // "123\t…". Later matches overwrite earlier ones, so the last line wins, and a missing file
    // gives "".
    while (std::getline(in, line))
        if (line.size() > serial.size() && line.compare(0, serial.size(), serial) == 0 &&
            line[serial.size()] == '\t')
            code = line.substr(serial.size() + 1);
    return code;
}
