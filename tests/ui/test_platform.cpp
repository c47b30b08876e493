/*
 * Tests the platform layer behind the program. This covers FormatPrintf's single-placeholder
 * formatting, WideToNarrow and NarrowToWide under fixed locales and named character sets, and
 * message box building, showing and recording. It also covers the single-instance file lock, the
 * local-socket marker that restores a window on a "raise\n" request, and the icon that decodes its
 * images on demand. Each instance test works in its own temporary directory. Tests that act as
 * another user fork a child that switches to uid 65534 and reports through its exit status; they
 * skip when the process lacks the rights. Socket traffic is answered from the calling thread's
 * event loop, so the helpers wait with guitest::WaitFor rather than blocking.
 */
#include <atomic>
#include <clocale>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <QAbstractButton>
#include <QDialog>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>

#include "gui_test_support.h"
#include "platform/instance.h"
#include "platform/message_box.h"
#include "platform/text.h"
#include "res/app_icon.h"

using platform::MsgIcon;

namespace {

// One pattern, the single number passed to it, and the exact text expected back.
struct FormatCase
{
    const char* pattern;
    unsigned long value;
    const char* expected;
};

TEST(GuiPlatformFormat, FillsTheNumberPlaceholder)
{
    // The rows pin down the rules. Only the first placeholder is filled, so the second %d stays.
    // %% becomes %. A width pads, and - pads on the right. %x gives lower case and %X upper case.
    // An unknown conversion or a lone trailing % is copied as is. The value is unsigned long, yet
    // %d prints the cast -13 as -13.
    const FormatCase cases[] = {
        {"Error, unlock failed with PKCS#11 code: 0x%08X!", 0xA0,
         "Error, unlock failed with PKCS#11 code: 0x000000A0!"},
        {"0x%08X", 0xDEADBEEF, "0xDEADBEEF"},
        {"%x", 0xAB, "ab"},
        {"code %d", static_cast<unsigned long>(-13L), "code -13"},
        {"%u%%", 7, "7%"},
        {"[%4u]", 7, "[   7]"},
        {"[%-4u]", 7, "[7   ]"},
        {"%d and %d", 1, "1 and %d"},
        {"no placeholder", 1, "no placeholder"},
        {"unknown %q stays", 1, "unknown %q stays"},
        {"trailing %", 1, "trailing %"},
    };
    // Streaming the pattern labels any failing row.
    for (const FormatCase& c : cases)
        EXPECT_EQ(platform::FormatPrintf(QString::fromUtf8(c.pattern), c.value), c.expected)
            << c.pattern;
}

TEST(GuiPlatformFormat, FillsTheTextPlaceholder)
{
    // Inserted text is not itself scanned for placeholders, so its %d stays literal.
    EXPECT_EQ(platform::FormatPrintf("Error in the settings: %s", QStringLiteral("a %d b")),
              "Error in the settings: a %d b");
    // A width right-aligns the text: "ab" in 5 gives three leading spaces.
    EXPECT_EQ(platform::FormatPrintf("[%5s]", QStringLiteral("ab")), "[   ab]");
}

// Switches the character set for one test and back.
class ScopedCType
{
public:
    // Passing nullptr queries the category without changing it. The result is copied into a string
    // because a later setlocale call may overwrite the returned buffer.
    explicit ScopedCType(const char* locale) : m_previous(std::setlocale(LC_CTYPE, nullptr))
    {
        // The flag is false when the locale is not installed; tests assert it before relying on
        // the switch.
        m_ok = std::setlocale(LC_CTYPE, locale) != nullptr;
    }
    // The saved category is restored when the object goes out of scope, including when an
    // assertion returns early.
    ~ScopedCType() { std::setlocale(LC_CTYPE, m_previous.c_str()); }
    bool m_ok;

private:
    std::string m_previous;
};

TEST(GuiPlatformText, ConvertsThroughUtf8)
{
    // Conversions without a named set follow LC_CTYPE, so the test fixes it to UTF-8 first.
    ScopedCType utf8("C.UTF-8");
    ASSERT_TRUE(utf8.m_ok);
    const QString word = QString::fromUtf8("Grüße €");
    EXPECT_EQ(platform::WideToNarrow(word), "Gr\xC3\xBC\xC3\x9F"
                                            "e \xE2\x82\xAC");
    EXPECT_EQ(platform::NarrowToWide("Gr\xC3\xBC\xC3\x9F"
                                     "e \xE2\x82\xAC"),
              word);
    // Stops at the first zero, in both directions.
    EXPECT_EQ(platform::WideToNarrow(QString("ab") + QChar(0) + "cd"), "ab");
    // The explicit length of 5 makes the embedded zero reach the function instead of ending the
    // literal.
    EXPECT_EQ(platform::NarrowToWide(std::string_view("ab\0cd", 5)), "ab");
    // Bytes that are not text in the set show as replacement characters.
    EXPECT_EQ(platform::NarrowToWide("SN\xA1\xA2"
                                     "Cert Transmit Success"),
              QString::fromUtf8("SN\uFFFD\uFFFDCert Transmit Success"));
    // A lone surrogate has no narrow form: the default character.
    EXPECT_EQ(platform::WideToNarrow(QString("a") + QChar(0xD800) + "b"), "a?b");
    // An empty string converts to an empty string.
    EXPECT_EQ(platform::WideToNarrow(QString()), "");
}

TEST(GuiPlatformText, ReadsNamedCharacterSetsWhateverTheLocale)
{
    // The legacy success text's two bytes are GB18030's ideographic comma, in
    // every locale.
    for (const char* locale : {"C", "C.UTF-8"}) {
        ScopedCType type(locale);
        ASSERT_TRUE(type.m_ok);
        // Decoding with a named set does not depend on LC_CTYPE, so the same bytes are checked
        // under both locales.
        EXPECT_EQ(platform::NarrowToWide("SN\xA1\xA2"
                                         "Cert Transmit Success",
                                         "GB18030"),
                  QString::fromUtf8("SN\u3001Cert Transmit Success"))
            << locale;
    }
    // A second sample in the named set checks input made only of multi-byte characters.
    EXPECT_EQ(platform::NarrowToWide("\xD6\xD0\xCE\xC4", "GB18030"), QString::fromUtf8("中文"));
    // A set iconv does not know: the bytes as Latin-1, nothing lost.
    EXPECT_EQ(platform::NarrowToWide("ab\xE9", "NO-SUCH-SET"), QString::fromUtf8("ab\u00E9"));
}

TEST(GuiPlatformText, MapsCharactersTheSetLacks)
{
    // In the C locale a character the set lacks becomes ? going narrow, and a byte above 0x7F
    // becomes U+FFFD going wide.
    ScopedCType ascii("C");
    ASSERT_TRUE(ascii.m_ok);
    EXPECT_EQ(platform::WideToNarrow(QString::fromUtf8("A1B2\u4E2D3")), "A1B2?3");
    EXPECT_EQ(platform::NarrowToWide("A\xE9Z"), QString::fromUtf8("A\uFFFDZ"));
}

TEST(GuiPlatformMessageBox, RealBoxHasTheProgramNameOneOkAndTheIcon)
{
    const std::pair<MsgIcon, QMessageBox::Icon> icons[] = {
        {MsgIcon::Error, QMessageBox::Critical},
        {MsgIcon::Warning, QMessageBox::Warning},
        {MsgIcon::Information, QMessageBox::Information},
    };
    for (const auto& [icon, expected] : icons) {
        // Each icon kind is mapped onto the matching QMessageBox icon; the title comes from the
        // program name, which here is the test binary's.
        const auto box = platform::BuildMessageBox({nullptr, 110, "Please insert USB key!", icon});
        EXPECT_EQ(box->windowTitle(), "gui_test_platform");
        EXPECT_EQ(box->text(), "Please insert USB key!");
        EXPECT_EQ(box->icon(), expected);
        // Exactly one button, and it is the standard Ok.
        ASSERT_EQ(box->buttons().size(), 1);
        EXPECT_EQ(box->standardButton(box->buttons().first()), QMessageBox::Ok);
    }
}

TEST(GuiPlatformMessageBox, RealBoxClosesWithOkAndReturnsIt)
{
    // The watchdog is held for as long as the real box runs modally.
    guitest::ModalWatchdog watchdog;
    bool boxSeen = false;
    guitest::WhenShown<QMessageBox>([&](QMessageBox* box) {
        boxSeen = box->text() == "Unlock success! " && box->icon() == QMessageBox::Information;
        // Return activates the box's Ok button, which MessageBoxById returns as platform::IDOK.
        QTest::keyClick(box, Qt::Key_Return);
    });
    EXPECT_EQ(platform::MessageBoxById(nullptr, 119, MsgIcon::Information), platform::IDOK);
    EXPECT_TRUE(boxSeen);
}

TEST(GuiPlatformMessageBox, RecorderTakesTheBoxesAndGivesThemBack)
{
    {
        platform::MessageBoxRecorder boxes;
        // The %08X placeholder of message 118 is filled with the value: 0x1F4 becomes 000001F4.
        platform::MessageBoxFormatted(nullptr, 118, MsgIcon::Error, 0x1F4ul);
        ASSERT_EQ(boxes.m_entries.size(), 1u);
        EXPECT_EQ(boxes.m_entries[0].id, 118u);
        EXPECT_EQ(boxes.m_entries[0].text, "Error, unlock failed with PKCS#11 code: 0x000001F4!");
        EXPECT_EQ(boxes.m_entries[0].icon, MsgIcon::Error);
    }
    // With the recorder gone the real box is back.
    guitest::ModalWatchdog watchdog;
    bool realBox = false;
    guitest::WhenShown<QMessageBox>([&](QMessageBox* box) {
        realBox = true;
        // Here Ok is clicked directly instead of pressed through a key.
        box->button(QMessageBox::Ok)->click();
    });
    platform::MessageBoxById(nullptr, 110, MsgIcon::Warning);
    EXPECT_TRUE(realBox);
}

// Each test gets a fresh temporary directory, and SetUp stops the test if it could not be created.
class GuiPlatformInstance : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(m_runtime.isValid()); }

    QString Path(const char* name) const { return m_runtime.filePath(QString::fromUtf8(name)); }

    // Sends `request` from another thread, as a second start would, and reports
    // whether the listener hung up within the limit.
    static bool Send(const QString& path, const QByteArray& request)
    {
        // done is atomic because this thread polls it while the client thread sets it. hungUp is a
        // plain bool, read only after join.
        std::atomic<bool> done = false;
        bool hungUp = false;
        std::thread client([&] {
            QLocalSocket socket;
            socket.connectToServer(path);
            // Each step of the client is limited to 5 seconds.
            if (socket.waitForConnected(5000)) {
                socket.write(request);
                socket.waitForBytesWritten(5000);
                // The client counts as hung up if the socket is already unconnected or disconnects
                // within 5 seconds. A listener that keeps the connection open gives false.
                hungUp = socket.state() == QLocalSocket::UnconnectedState ||
                         socket.waitForDisconnected(5000);
            }
            done = true;
        });
        // The listener answers from this thread's event loop.
        guitest::WaitFor([&] { return done.load(); });
        client.join();
        return hungUp;
    }

    // Runs `body` in a child process as another user; its result is the exit status.
    template <typename Body> static pid_t AsAnotherUser(Body body)
    {
        // The child inherits the parent's memory, so body can use values captured before the fork.
        const pid_t child = fork();
        if (child == 0) {
            // Only system calls from here on: the parent has threads.
            if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0)
                _exit(100);
            // _exit skips the atexit handlers and static destructors copied from the parent.
            _exit(body());
        }
        // The parent gets the child's pid, or -1 if fork failed; callers assert the result is
        // positive.
        return child;
    }

    // The exit status of `child`, serving this thread's events while it runs.
    static int ExitStatus(pid_t child)
    {
        int status = -1;
        // WNOHANG polls without blocking, so the event loop keeps running. If the child is not
        // reaped within 20 seconds, status stays -1 and the result is -1.
        guitest::WaitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, 20000);
        // A child ended by a signal also yields -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static sockaddr_un Address(const QString& path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // At most sun_path minus one bytes are copied, and the zeroed struct keeps the final
        // terminator; longer paths are cut.
        QFile::encodeName(path).toStdString().copy(address.sun_path, sizeof address.sun_path - 1);
        return address;
    }

    // The uid and gid that AsAnotherUser switches to.
    static constexpr uid_t kOtherUser = 65534;
    QTemporaryDir m_runtime;
};

TEST_F(GuiPlatformInstance, GuardIsHeldAgainstEveryOtherTaker)
{
    // The guard's folder is taken from XDG_RUNTIME_DIR, pointed here at the temporary directory.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
    EXPECT_EQ(platform::InstanceGuardPath(),
              (m_runtime.path() + "/5E0B7A13_2F64_4C8D_9A1E_C3D48F6B2A07.lock").toStdString());
    EXPECT_EQ(platform::AcquireInstanceGuard(), platform::GuardState::First);
    // A lock on its own open file conflicts even inside one process, as another process's would.
    EXPECT_EQ(platform::AcquireInstanceGuard(), platform::GuardState::AlreadyRunning);
    // The variable is cleared so later tests do not inherit the temporary directory.
    qunsetenv("XDG_RUNTIME_DIR");
}

TEST_F(GuiPlatformInstance, FallbackLockOfAnotherUserIsRefused)
{
    const std::string path = Path("guard.lock").toStdString();
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // Giving the file to uid 65534 needs privilege; without it the test skips.
    const bool handedOver = fchown(fd, 65534, 65534) == 0;
    close(fd);
    if (!handedOver)
        GTEST_SKIP() << "only root can give the file to another user";
    // A fallback lock file owned by another user is refused rather than used.
    EXPECT_EQ(platform::AcquireInstanceGuardAt(path, true), platform::GuardState::Refused);
}

TEST_F(GuiPlatformInstance, MarkerRaisesTheMinimisedWindowOnRequest)
{
    QDialog window;
    window.showMinimized();
    // The window is waited on because it may become minimised only after the window system has
    // processed the request.
    ASSERT_TRUE(guitest::WaitFor([&] { return window.isMinimized(); }));
    platform::LocalSocketMarker marker(Path("korvan-lumora"));
    ASSERT_TRUE(marker.Set(&window));

    // Requests that are not ours change nothing.
    EXPECT_TRUE(Send(marker.Path(), "lower\n"));
    EXPECT_TRUE(Send(marker.Path(), QByteArray(100, 'r')));
    EXPECT_TRUE(window.isMinimized());

    // Only the exact "raise\n" request restores the window.
    EXPECT_TRUE(Send(marker.Path(), "raise\n"));
    EXPECT_TRUE(guitest::WaitFor([&] { return !window.isMinimized(); }));
}

TEST_F(GuiPlatformInstance, SignalFindsNobodyWithoutAMarker)
{
    // With no listener at the path, signalling reports false within the 2-second limit.
    EXPECT_FALSE(platform::SignalRunningInstance(Path("nobody"), 2000));
}

TEST_F(GuiPlatformInstance, StaleSocketOfOursIsReplaced)
{
    const QByteArray path = QFile::encodeName(Path("korvan-lumora"));
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // strncpy leaves the last byte of sun_path as the terminator from the zeroed struct.
    std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
    // bind creates the socket file on disk.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd); // the socket file stays behind, as after a crash

    QDialog window;
    platform::LocalSocketMarker marker(QFile::decodeName(path));
    // Set succeeds even though a socket file already exists at the path, replacing it.
    EXPECT_TRUE(marker.Set(&window));
    marker.Remove();
    // After Remove the socket file is gone.
    EXPECT_FALSE(QFileInfo::exists(QFile::decodeName(path)));
}

TEST_F(GuiPlatformInstance, FileThatIsNoSocketIsLeftAlone)
{
    QFile file(Path("korvan-lumora"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("keep me");
    file.close();

    QDialog window;
    platform::LocalSocketMarker marker(file.fileName());
    // A regular file at the path makes Set fail, and its contents stay as written.
    EXPECT_FALSE(marker.Set(&window));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "keep me");
}

TEST_F(GuiPlatformInstance, MarkerIgnoresRequestsOfAnotherUser)
{
    if (getuid() != 0)
        GTEST_SKIP() << "only root can connect as another user";
    QDialog window;
    window.showMinimized();
    ASSERT_TRUE(guitest::WaitFor([&] { return window.isMinimized(); }));
    platform::LocalSocketMarker marker(Path("korvan-lumora"));
    ASSERT_TRUE(marker.Set(&window));
    // As if the folder and the socket let everybody in.
    ASSERT_EQ(chmod(QFile::encodeName(m_runtime.path()).constData(), 0755), 0);
    ASSERT_EQ(chmod(QFile::encodeName(marker.Path()).constData(), 0777), 0);

    // The address is built before the fork, so the child only has to make system calls.
    const sockaddr_un address = Address(marker.Path());
    const pid_t child = AsAnotherUser([&] {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        // Exit status 1 means the child could not connect; the test expects 0, so the connection
        // itself must succeed.
        if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return 1;
        // A short write still counts as success, since the listener may already have closed the
        // connection.
        if (write(fd, "raise\n", 6) != 6)
            return 0; // already cut off
        // Wait for the listener to hang up.
        pollfd hangUp = {fd, POLLIN, 0};
        char byte;
        // The result is 0 only when poll reports readiness and read returns end of file or an
        // error, that is, a hang-up. If the listener kept the connection open or sent data, the
        // result is 2.
        return poll(&hangUp, 1, 5000) == 1 && read(fd, &byte, 1) <= 0 ? 0 : 2;
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(ExitStatus(child), 0);
    // The pause gives a raise that was wrongly accepted time to show before the window is checked.
    QTest::qWait(200);
    EXPECT_TRUE(window.isMinimized());

    // The same request of this user still works.
    EXPECT_TRUE(Send(marker.Path(), "raise\n"));
    EXPECT_TRUE(guitest::WaitFor([&] { return !window.isMinimized(); }));
}

TEST_F(GuiPlatformInstance, SignalSaysNothingToAnotherUsersListener)
{
    if (getuid() != 0)
        GTEST_SKIP() << "only root can listen as another user";
    // The child, running as the other user, must be able to create its socket in the folder.
    ASSERT_EQ(chmod(QFile::encodeName(m_runtime.path()).constData(), 0777), 0);
    const QString path = Path("korvan-lumora");
    const sockaddr_un address = Address(path);
    // The child writes one byte into this pipe once it is listening, so the signal is not sent
    // before a listener exists.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // Exits with the number of bytes it was sent.
    const pid_t child = AsAnotherUser([&] {
        const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        if (listener < 0 ||
            bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            chmod(address.sun_path, 0777) != 0 || listen(listener, 1) != 0)
            return 99;
        if (write(ready[1], "r", 1) != 1)
            return 98;
        pollfd incoming = {listener, POLLIN, 0};
        if (poll(&incoming, 1, 10000) != 1)
            return 97;
        const int fd = accept(listener, nullptr, nullptr);
        char request[64];
        ssize_t total = 0;
        pollfd data = {fd, POLLIN, 0};
        // Up to 64 bytes are collected, stopping at end of file, after 3 seconds without data, or
        // when the buffer is full.
        while (total < 64 && poll(&data, 1, 3000) == 1) {
            const ssize_t got = read(fd, request + total, sizeof request - total);
            if (got <= 0)
                break;
            total += got;
        }
        // The exit status is the number of bytes received; 97 to 99 mark setup steps that failed.
        return static_cast<int>(total);
    });
    ASSERT_GT(child, 0);
    // The parent closes its write end so that, if the child dies without writing, read returns 0
    // and the assertion fails instead of hanging.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);

    // The other user's listener must be neither signalled nor sent any byte, so the child's exit
    // status must be 0.
    EXPECT_FALSE(platform::SignalRunningInstance(path, 2000));
    EXPECT_EQ(ExitStatus(child), 0) << "bytes the other user's listener was sent";
}

// The window's icon decodes its images only when asked, and must then answer
// every question as an icon built from all of them at once would.
TEST(GuiAppIcon, AnswersAsTheIconOfAllItsImages)
{
    // The reference icon is built eagerly, from one pixmap per listed size.
    QIcon eager;
    for (int size : res::kAppIconSizes)
        eager.addPixmap(res::AppIconPixmap(size));
    // One available size per image shows that the listed sizes are all distinct.
    ASSERT_EQ(static_cast<std::size_t>(eager.availableSizes().size()),
              std::size(res::kAppIconSizes));

    const QIcon icon = res::AppIcon();
    EXPECT_FALSE(icon.isNull());
    // The on-demand icon must report the same sizes in both modes without being asked for a pixmap
    // first.
    EXPECT_EQ(icon.availableSizes(), eager.availableSizes());
    EXPECT_EQ(icon.availableSizes(QIcon::Disabled), eager.availableSizes(QIcon::Disabled));
    // Exact sizes, sizes between two images, and sizes past the largest.
    for (int size : {16, 20, 32, 40, 100, 256, 300}) {
        for (QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled}) {
            const QSize wanted(size, size);
            // The trace labels each failure with its size and mode.
            SCOPED_TRACE(testing::Message() << size << " px, mode " << mode);
            EXPECT_EQ(icon.actualSize(wanted, mode), eager.actualSize(wanted, mode));
            const QImage got = icon.pixmap(wanted, mode).toImage();
            ASSERT_FALSE(got.isNull());
            // The images must match pixel for pixel, including the scaled ones between and beyond
            // the listed sizes.
            EXPECT_EQ(got, eager.pixmap(wanted, mode).toImage());
        }
    }
}

} // namespace
