#include "cli/pin_entry.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "res/resource.h"
#include "res/string_table.h"

namespace cli {
namespace {

constexpr char kPinLengthRule[] = "The PIN needs 4 to 16 characters.";

// The terminal to talk to for one question; closes what it opened.
class Terminal
{
public:
    Terminal()
    {
        m_fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m_fd >= 0) {
            m_owned = true;
        } else if (isatty(STDIN_FILENO)) {
            m_fd = STDIN_FILENO;
        }
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    ~Terminal()
    {
        if (m_owned)
            close(m_fd);
    }

    bool Ok() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    // Prompts and refusals go where the answer comes from; standard error when
    // that is standard input, which may be read-only.
    int OutFd() const { return m_owned ? m_fd : STDERR_FILENO; }

    void Write(const std::string& text) const
    {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = write(OutFd(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
        }
    }

private:
    int m_fd = -1;
    bool m_owned = false;
};

// Echo off for as long as it lives; the old mode comes back on every path,
// also when a signal ended the read (the handler lets read() fail with EINTR).
class EchoOff
{
public:
    explicit EchoOff(int fd) : m_fd(fd)
    {
        if (tcgetattr(fd, &m_saved) != 0)
            return;
        termios quiet = m_saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        m_active = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    ~EchoOff()
    {
        if (!m_active)
            return;
        while (tcsetattr(m_fd, TCSAFLUSH, &m_saved) != 0 && errno == EINTR) {
        }
    }

private:
    int m_fd;
    termios m_saved{};
    bool m_active = false;
};

// One line from `fd` into `line`, without its line feed. Bytes beyond the
// secret's room are read and dropped, and `tooLong` set.
PinEntry ReadLine(int fd, SecretText& line, bool& tooLong, bool& sawEnd)
{
    line.Clear();
    tooLong = false;
    sawEnd = false;
    for (;;) {
        char c = 0;
        const ssize_t n = read(fd, &c, 1);
        if (n < 0) {
            if (errno == EINTR)
                return PinEntry::Interrupted;
            return PinEntry::ReadFailed;
        }
        if (n == 0) {
            sawEnd = true;
            break;
        }
        if (c == '\n')
            break;
        if (!line.Append(c))
            tooLong = true;
        c = 0;
    }
    if (!line.Empty() && line.Text().back() == '\r')
        line.PopBack();
    return PinEntry::Ok;
}

// A line typed at the terminal; end of input before any character is the
// person ending the question.
PinEntry ReadAnswer(int fd, SecretText& line, bool& tooLong)
{
    bool sawEnd = false;
    const PinEntry read = ReadLine(fd, line, tooLong, sawEnd);
    if (read == PinEntry::Ok && sawEnd && line.Empty())
        return PinEntry::Ended;
    return read;
}

std::string Text(unsigned id)
{
    const char* text = res::FindString(id);
    return text != nullptr ? text : "";
}

} // namespace

std::size_t PinCharacters(const std::string& text)
{
    std::size_t count = 0;
    for (unsigned char c : text)
        count += (c & 0xC0) != 0x80 ? 1 : 0;
    return count;
}

std::string CheckPinRules(const SecretText& pin)
{
    if (pin.Empty())
        return Text(res::IDS_INPUT_USER_PIN);
    const std::size_t chars = PinCharacters(pin.Text());
    if (chars < kMinPinChars || chars > kMaxPinChars)
        return kPinLengthRule;
    return {};
}

bool HaveTerminal()
{
    return Terminal().Ok();
}

PinEntry ReadPinFromFd(int fd, SecretText& pin, std::string& why)
{
    bool tooLong = false;
    bool sawEnd = false;
    PinEntry read = PinEntry::Ok;
    if (isatty(fd)) {
        // Someone typing on the descriptor: not on the screen either.
        EchoOff quiet(fd);
        read = ReadLine(fd, pin, tooLong, sawEnd);
    } else {
        read = ReadLine(fd, pin, tooLong, sawEnd);
    }
    if (read == PinEntry::ReadFailed)
        why = std::string("cannot read the PIN from descriptor ") + std::to_string(fd) + ": " +
              std::strerror(errno);
    if (read != PinEntry::Ok)
        return read;
    why = tooLong ? kPinLengthRule : CheckPinRules(pin);
    if (!why.empty()) {
        pin.Clear();
        return PinEntry::Refused;
    }
    return PinEntry::Ok;
}

PinEntry AskNewPinOnTerminal(SecretText& pin, int rounds)
{
    pin.Clear();
    Terminal terminal;
    if (!terminal.Ok())
        return PinEntry::NoTerminal;
    SecretText confirm;
    for (int round = 0; round < rounds; ++round) {
        bool tooLong = false;
        std::string why;
        {
            EchoOff quiet(terminal.Fd());
            terminal.Write(Text(res::IDS_PIN_LABEL) + " ");
            PinEntry read = ReadAnswer(terminal.Fd(), pin, tooLong);
            if (read != PinEntry::Ok) {
                pin.Clear();
                terminal.Write("\n");
                return read;
            }
            why = tooLong ? kPinLengthRule : CheckPinRules(pin);
            if (why.empty()) {
                terminal.Write(Text(res::IDS_CONFIRM_PIN_LABEL) + " ");
                read = ReadAnswer(terminal.Fd(), confirm, tooLong);
                if (read != PinEntry::Ok) {
                    pin.Clear();
                    terminal.Write("\n");
                    return read;
                }
                if (tooLong || !(pin == confirm))
                    why = Text(res::IDS_PIN_MISMATCH);
                confirm.Clear();
            }
        }
        if (why.empty())
            return PinEntry::Ok;
        pin.Clear();
        terminal.Write(why + "\n");
    }
    return PinEntry::Refused;
}

PinEntry AskLineOnTerminal(const char* prompt, SecretText& line)
{
    line.Clear();
    Terminal terminal;
    if (!terminal.Ok())
        return PinEntry::NoTerminal;
    terminal.Write(prompt);
    bool tooLong = false;
    return ReadAnswer(terminal.Fd(), line, tooLong);
}

} // namespace cli
