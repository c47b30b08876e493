// Helpers for the reference service tests: a private folder, the service as a
// child process, and a plain OpenSSL client that is not the tool's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testbed/unlock_command.h"

// A fresh folder under /tmp, removed with everything in it.
class temp_dir
{
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

struct program_result
{
    int exit_code = -1; // -1: did not end in time or was killed
    std::string output; // standard output and standard error together
};

// Runs lumora-unlock-service with `args` and waits at most `timeout_seconds`.
program_result run_service_program(const std::vector<std::string>& args, int timeout_seconds = 60);

// `lumora-unlock-service serve` as a child process on a port of its own choice.
class service_process
{
public:
    service_process() = default;
    ~service_process();
    service_process(const service_process&) = delete;
    service_process& operator=(const service_process&) = delete;

    // Starts it and waits at most `timeout_seconds` for "listening on 127.0.0.1:PORT".
    // `env` holds NAME=VALUE entries added to its environment.
    // `port` 0: a free one of the system's choice.
    bool start(const std::string& config, std::string& error, int timeout_seconds = 30,
               const std::vector<std::string>& env = {}, uint16_t port = 0);
    uint16_t port() const { return m_port; }
    pid_t pid() const { return m_pid; }

    // The first output line from `from` on that holds `needle`, waiting at most
    // `timeout_seconds` for it; `from` moves past it.
    std::optional<std::string> wait_for_line(const std::string& needle, std::size_t& from,
                                             int timeout_seconds = 10);
    // Everything written so far, after reading what is waiting.
    const std::string& output();

    // Sends SIGTERM and returns at once.
    void terminate();
    // SIGTERM, then the exit code (waiting at most `timeout_seconds`); -1 when
    // it had to be killed or did not exit normally.
    int stop(int timeout_seconds = 20);

private:
    void read_available(int wait_ms);

    pid_t m_pid = -1;
    int m_out = -1;
    uint16_t m_port = 0;
    std::string m_text;
};

struct tls_result
{
    bool connected = false; // TCP connection and TLS handshake both done
    std::string reply;      // what came back until the service closed
    std::string error;
};

// Options of the plain client: 0 leaves the library's default.
struct tls_options
{
    int max_version = 0;
    int min_version = 0;
    int timeout_seconds = 15;
    // Called once the request is written, before the reply is read.
    std::function<void()> after_request{};
};

// Connects to 127.0.0.1:`port`, checks the service certificate against
// `ca_file` and the name localhost, sends `request` in one write and reads
// until the service closes.
tls_result tls_exchange(uint16_t port, const std::string& ca_file, const std::string& request,
                        const tls_options& options = {});

// What a demo folder made by init-demo holds, read back.
struct demo_files
{
    std::string dir;
    std::string ca_file;
    std::string service_conf;
    std::string client_conf;
    unsigned char key[16] = {};
    std::vector<unsigned char> token_cert;
};

// Runs init-demo into `dir` and reads the result; false with `error` on failure.
bool make_demo(const std::string& dir, demo_files& out, std::string& error);

std::string read_file(const std::string& path);
// The lines of `text` without their line feeds.
std::vector<std::string> split_lines(const std::string& text);
void append_to_file(const std::string& path, const std::string& text);

// The envelope of `plain` under `key`.
std::string wrap(const unsigned char key[16], const std::string& plain);
std::string wrap(const unsigned char key[16], const std::vector<unsigned char>& plain);

// Request lines, each ending with its line feed.
std::string registration_request(const unsigned char key[16], const std::string& serial,
                                 const std::vector<unsigned char>& cert);
std::string unlock_request(const unsigned char key[16], const std::string& serial,
                           const std::string& code, const unlock_material& m);
std::string status_request(const std::string& serial, const std::string& sopin,
                           const std::string& unlock);
// The unlock data object as the tool writes it, before wrapping.
std::string unlock_data(const std::string& code, const unlock_material& m,
                        const std::string& alg = "AES");

// A reply's members; empty when missing or not a string.
struct parsed_reply
{
    bool is_json = false;
    std::string errorcode;
    std::string recode;
    std::string sopin;
};
parsed_reply parse_reply(const std::string& text);

// Unwraps a reply's "sopin" under `key`.
std::vector<unsigned char> unwrap(const unsigned char key[16], const std::string& envelope);

// Fixed, distinct material for a test.
unlock_material sample_material(unsigned char seed = 1);

// The code in the last outbox line for `serial` ("" when none).
std::string code_from_outbox(const std::string& outbox, const std::string& serial);
