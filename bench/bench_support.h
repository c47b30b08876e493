// What the benchmarks share: a private folder, child processes with time
// limits, the demo setup and the reference unlock service.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/types.h>

namespace bench {

// A fresh folder under /tmp, private to the user, removed with its content.
class temp_folder
{
public:
    explicit temp_folder(const char* prefix);
    ~temp_folder();
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

struct spawn_options
{
    std::vector<std::string> env; // NAME=VALUE, added to or replacing the inherited ones
    std::string output_file;      // standard output and error; empty: /dev/null
    int probe_fd = -1;            // handed to the child as descriptor 3 when set
    bool end_with_parent = false; // SIGTERM when the bench dies first
};

// Starts `program` with `args`; -1 when it cannot.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const spawn_options& options);

// Waits at most `timeout_ms` for `pid`, then kills it. The exit code, or -1
// when it was killed or did not exit normally. `usage` gets its resource use.
int wait_child(pid_t pid, int timeout_ms, rusage* usage = nullptr);

std::string read_text_file(const std::string& path);
// The last `max_chars` characters of a file, for failure messages.
std::string file_tail(const std::string& path, std::size_t max_chars = 2000);

// The files of `lumora-unlock-service init-demo`, made once per run.
struct demo_setup
{
    std::string dir;
    std::string ca_file;
    std::string service_conf;
    std::string client_conf;
    std::string token_state;
    std::string serial = "DEMO0001";
    std::vector<unsigned char> token_cert;
};

// The demo in the bench's folder; nullptr with `error` when it cannot be made.
const demo_setup* demo(std::string& error);

// The port of `lumora-unlock-service serve` on the demo, started on first
// use; 0 with `error` when it does not come up.
uint16_t service_port(std::string& error);

// A folder of its own under the bench's folder, for one measured process.
std::string fresh_folder(const std::string& name);

// Closes the descriptor when it goes; -1 is none.
struct socket_closer
{
    int fd;
    ~socket_closer();
};

// A TCP connection to 127.0.0.1:`port` whose sends and receives give up after
// 30 s; -1 when it cannot be made.
int connect_loopback(uint16_t port);

struct client_context_free
{
    void operator()(SSL_CTX* ctx) const;
};
using client_context = std::unique_ptr<SSL_CTX, client_context_free>;

// A TLS 1.2 or later client context that verifies the peer against `ca_file`
// only; null when it cannot be made.
client_context make_client_context(const std::string& ca_file);

// One request over `ctx`: connect to 127.0.0.1:`port`, handshake with the
// name localhost checked, one write, read until the service closes. The
// reply, or "".
std::string tls_exchange(SSL_CTX* ctx, uint16_t port, const char* request, int request_len);

// What a bare client does with one request: a fresh context trusting
// `ca_file`, then tls_exchange.
std::string bare_exchange(uint16_t port, const std::string& ca_file, const char* request,
                          int request_len);

// Stops the service and removes the bench's folder.
void shut_down();

// Ends the window benchmarks' application, if one was made. Called before main
// returns: one left to the end of the process would outlive Qt's own
// per-thread data and warn about it.
void end_application();

} // namespace bench
