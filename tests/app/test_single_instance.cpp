/*
 * Starts the real program as separate processes inside a temporary folder that holds its runtime
 * folder, settings and emulated token state, all reached through environment variables. A first
 * instance counts as up once its marker file exists in the runtime folder. Later starts must reach
 * it and end with status 0, and the first reports each one with a line on its standard error.
 * Further cases cover the guard lock file, the private folder under TMPDIR, the core-file limit,
 * and options that need no window system.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "gui_test_support.h"

namespace {

// Bounds each start, each wait for a marker and each wait for a process to end.
constexpr int kStartLimitMs = 60000;
constexpr const char* kGuardFile = "5E0B7A13_2F64_4C8D_9A1E_C3D48F6B2A07.lock";
// Tests count how often this appears in the first instance's standard error.
constexpr const char* kRaisedLine = "brought to the front by another start";

// Runs the real program as separate processes in a private session: its own
// runtime folder, settings and emulated token.
class AppSingleInstance : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(QDir(m_dir.path()).mkdir("run"));
        // The runtime folder is made owner-only, as a runtime folder is.
        QFile::setPermissions(Path("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The emulator reads this state through LUMORA_EMULATOR_STATE, set below.
        WriteFile("token.state", "[slot 0]\nserial = DEMO0001\n");
        WriteFile("korvan-lumora.conf",
                  QByteArray("[token]\nmodule = ") + LUMORA_EMULATOR_PATH + "\n");
        m_env = QProcessEnvironment::systemEnvironment();
        // Lets the window open without a display.
        m_env.insert("QT_QPA_PLATFORM", "offscreen");
        m_env.insert("XDG_RUNTIME_DIR", Path("run"));
        m_env.insert("XDG_CONFIG_HOME", Path("config"));
        m_env.insert("LUMORA_EMULATOR_STATE", Path("token.state"));
    }

    void TearDown() override
    {
        for (QProcess* process : m_processes) {
            if (process->state() != QProcess::NotRunning) {
                // First instances never end by themselves here, so they are killed before the
                // temporary folder goes.
                process->kill();
                process->waitForFinished(10000);
            }
        }
        // The processes are owned by raw pointer and freed only here.
        qDeleteAll(m_processes);
    }

    QString Path(const QString& relative) const { return m_dir.filePath(relative); }

    void WriteFile(const QString& relative, const QByteArray& content)
    {
        QFile file(Path(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(content), content.size());
    }

    QProcess* Start(const QString& program = QStringLiteral(LUMORA_PROGRAM_PATH))
    {
        auto* process = new QProcess;
        m_processes.push_back(process);
        process->setProcessEnvironment(m_env);
        process->start(program, {"--config", Path("korvan-lumora.conf")});
        // EXPECT rather than ASSERT, since an ASSERT cannot return from a function that returns a
        // value.
        EXPECT_TRUE(process->waitForStarted(kStartLimitMs));
        return process;
    }

    // Runs a start to its end; false when it did not end within the limit.
    static bool Finishes(QProcess* process)
    {
        return guitest::WaitFor([&] { return process->state() == QProcess::NotRunning; },
                                kStartLimitMs);
    }

    // The first instance is up once its main window listens for later starts.
    QProcess* StartFirstInstance(const QString& marker = QStringLiteral("run/korvan-lumora"))
    {
        QProcess* first = Start();
        const bool listening = guitest::WaitFor(
            [&] {
                // The wait also ends if the process exits early, so a failed start does not cost
                // the full minute; the check below tells the two apart by state.
                return QFileInfo(Path(marker)).exists() || first->state() == QProcess::NotRunning;
            },
            kStartLimitMs);
        EXPECT_TRUE(listening && first->state() == QProcess::Running)
            << first->readAllStandardError().toStdString();
        return first;
    }

    static int RaisedLines(QProcess* first, QByteArray& seen)
    {
        // Reading drains the stream, so the text builds up in `seen` across polls and the count is
        // taken over all of it.
        seen += first->readAllStandardError();
        return static_cast<int>(seen.count(kRaisedLine));
    }

    QTemporaryDir m_dir;
    QProcessEnvironment m_env;
    std::vector<QProcess*> m_processes;
};

TEST_F(AppSingleInstance, SecondStartRaisesTheFirstAndEnds)
{
    QProcess* first = StartFirstInstance();
    QProcess* second = Start();
    ASSERT_TRUE(Finishes(second));
    EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second->exitCode(), 0);

    QByteArray seen;
    // Exactly one line: the second start reached the first once.
    EXPECT_TRUE(guitest::WaitFor([&] { return RaisedLines(first, seen) == 1; }))
        << seen.toStdString();
    EXPECT_EQ(first->state(), QProcess::Running);
}

TEST_F(AppSingleInstance, CopyUnderAnotherNameFindsNothingToRaise)
{
    const QString copy = Path("lumora-copy");
    ASSERT_TRUE(QFile::copy(LUMORA_PROGRAM_PATH, copy));
    // The copy runs under another name, so it looks for a marker named after itself.
    ASSERT_TRUE(QFile::setPermissions(copy, QFile::ReadOwner | QFile::ExeOwner));
    QProcess* first = StartFirstInstance();

    QProcess* renamed = Start(copy);
    ASSERT_TRUE(Finishes(renamed));
    EXPECT_EQ(renamed->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(renamed->exitCode(), 0);
    // The copy made no marker of its own under its name.
    EXPECT_FALSE(QFileInfo::exists(Path("run/lumora-copy")));

    // A start under the right name afterwards is the only one the first instance saw.
    QProcess* second = Start();
    ASSERT_TRUE(Finishes(second));
    QByteArray seen;
    EXPECT_TRUE(guitest::WaitFor([&] { return RaisedLines(first, seen) >= 1; }));
    // A second read picks up any line that came late before the count is checked again.
    EXPECT_EQ(RaisedLines(first, seen), 1) << seen.toStdString();
}

TEST_F(AppSingleInstance, StartWhileTheRunningInstanceHasNoMarkerEndsSilently)
{
    // The guard is held (here by the test) but nobody listens yet.
    const QByteArray lockPath = QFile::encodeName(Path(QString("run/") + kGuardFile));
    // The test holds the guard lock itself; LOCK_NB makes the test fail rather than hang if
    // someone already holds it.
    const int fd = open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);

    QProcess* start = Start();
    const bool finished = Finishes(start);
    // Closed before the ASSERT, which would return early and leave the lock held.
    close(fd);
    ASSERT_TRUE(finished);
    EXPECT_EQ(start->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(start->exitCode(), 0);
    // The start neither made a marker nor printed anything.
    EXPECT_FALSE(QFileInfo::exists(Path("run/korvan-lumora")));
    EXPECT_EQ(start->readAllStandardOutput(), "");
}

TEST_F(AppSingleInstance, WithoutRuntimeDirTheStartsMeetInAPrivateFolder)
{
    // A shared folder like /tmp.
    ASSERT_TRUE(QDir(m_dir.path()).mkdir("tmp"));
    // Sticky and writable by all, as /tmp is.
    ASSERT_EQ(chmod(QFile::encodeName(Path("tmp")).constData(), 01777), 0);
    m_env.remove("XDG_RUNTIME_DIR");
    m_env.insert("TMPDIR", Path("tmp"));
    // The private folder is named after the user's id.
    const QString folder = QStringLiteral("tmp/korvan-lumora-%1").arg(getuid());

    QProcess* first = StartFirstInstance(folder + "/korvan-lumora");
    // Only the owner may read, write or enter the folder; Qt sets both its owner and user flags
    // for these bits.
    EXPECT_EQ(QFileInfo(Path(folder)).permissions(), QFile::ReadOwner | QFile::WriteOwner |
                                                         QFile::ExeOwner | QFile::ReadUser |
                                                         QFile::WriteUser | QFile::ExeUser);
    EXPECT_TRUE(QFileInfo::exists(Path(folder + "/" + kGuardFile)));

    QProcess* second = Start();
    ASSERT_TRUE(Finishes(second));
    EXPECT_EQ(second->exitCode(), 0);
    QByteArray seen;
    EXPECT_TRUE(guitest::WaitFor([&] { return RaisedLines(first, seen) == 1; }))
        << seen.toStdString();
}

TEST_F(AppSingleInstance, FolderOpenToOthersRefusesTheStartAloud)
{
    ASSERT_TRUE(QDir(m_dir.path()).mkdir("tmp"));
    ASSERT_EQ(chmod(QFile::encodeName(Path("tmp")).constData(), 01777), 0);
    const QString folder = Path(QStringLiteral("tmp/korvan-lumora-%1").arg(getuid()));
    // As another user could have made it first; the owner is this user here,
    // the mode alone must refuse it.
    ASSERT_EQ(mkdir(QFile::encodeName(folder).constData(), 0777), 0);
    // The umask may strip bits from mkdir's mode, so chmod sets 0777 for certain.
    ASSERT_EQ(chmod(QFile::encodeName(folder).constData(), 0777), 0);
    m_env.remove("XDG_RUNTIME_DIR");
    m_env.insert("TMPDIR", Path("tmp"));

    QProcess* start = Start();
    ASSERT_TRUE(Finishes(start));
    EXPECT_EQ(start->exitStatus(), QProcess::NormalExit);
    EXPECT_NE(start->exitCode(), 0);
    const QByteArray error = start->readAllStandardError();
    EXPECT_TRUE(error.contains(QFile::encodeName(folder) + ": open to other users"))
        << error.toStdString();
    // Refused before making anything: the folder stays empty.
    EXPECT_EQ(QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

TEST_F(AppSingleInstance, RunningInstanceLeavesNoCoreDump)
{
    QProcess* first = StartFirstInstance();
    QFile limits(QStringLiteral("/proc/%1/limits").arg(first->processId()));
    ASSERT_TRUE(limits.open(QIODevice::ReadOnly));
    const QByteArray text = limits.readAll();
    // Both the soft and the hard core-file limit must be 0.
    EXPECT_TRUE(QRegularExpression(R"(Max core file size +0 +0 )")
                    .match(QString::fromLatin1(text))
                    .hasMatch())
        << text.toStdString();
}

TEST_F(AppSingleInstance, HelpAndVersionNeedNoWindowSystem)
{
    m_env.remove("QT_QPA_PLATFORM");
    m_env.remove("DISPLAY");
    // With no display variables the program could find no window system.
    m_env.remove("WAYLAND_DISPLAY");
    const std::pair<const char*, const char*> cases[] = {
        {"--help", "Usage: korvan-lumora [--config FILE]"},
        {"--version", "korvan-lumora 1.0.0"},
    };
    for (const auto& [option, expected] : cases) {
        QProcess process;
        process.setProcessEnvironment(m_env);
        process.start(LUMORA_PROGRAM_PATH, {option});
        ASSERT_TRUE(process.waitForFinished(kStartLimitMs)) << option;
        EXPECT_EQ(process.exitCode(), 0) << option;
        EXPECT_TRUE(process.readAllStandardOutput().startsWith(expected)) << option;
    }
}

TEST_F(AppSingleInstance, UnknownArgumentIsRefused)
{
    QProcess process;
    process.setProcessEnvironment(m_env);
    process.start(LUMORA_PROGRAM_PATH, {"--frobnicate"});
    ASSERT_TRUE(process.waitForFinished(kStartLimitMs));
    // Refused before the guard lock is taken, since no guard file appears.
    EXPECT_EQ(process.exitCode(), 2);
    EXPECT_TRUE(process.readAllStandardError().contains("unknown argument: --frobnicate"));
    EXPECT_FALSE(QFileInfo::exists(Path(QString("run/") + kGuardFile)));
}

struct CheckCase
{
    const char* name;
    QByteArray settings;
    int status;
    const char* output; // on standard output, or on standard error when the status is 1
};

TEST_F(AppSingleInstance, CheckConfigReadsTheSettingsWithoutAWindowSystem)
{
    m_env.remove("QT_QPA_PLATFORM");
    m_env.remove("DISPLAY");
    m_env.remove("WAYLAND_DISPLAY");
    // The typo sits on the third line, which the error names as check.conf:3.
    const CheckCase cases[] = {
        {"ready", "[service]\nhost = h\nkey = 00112233445566778899AABBCCDDEEFF\n", 0,
         "check.conf: read without error\n"},
        {"no host", "[token]\nmodule = x.so\n", 0, "note: no service host set"},
        {"typo", "[service]\nhost = h\nhots = h\n", 1, "check.conf:3: unknown setting hots"},
    };
    for (const CheckCase& c : cases) {
        WriteFile("check.conf", c.settings);
        const QStringList arguments = {"--check-config", "--config", Path("check.conf")};
        QProcess process;
        process.setProcessEnvironment(m_env);
        process.start(LUMORA_PROGRAM_PATH, arguments);
        ASSERT_TRUE(process.waitForFinished(kStartLimitMs)) << c.name;
        EXPECT_EQ(process.exitCode(), c.status) << c.name;
        // The stream read follows the status, as the `output` field's comment says.
        const QByteArray out =
            c.status == 1 ? process.readAllStandardError() : process.readAllStandardOutput();
        EXPECT_TRUE(out.contains(c.output)) << c.name << ": " << out.toStdString();
    }
    // Checking starts nothing: no lock taken.
    EXPECT_FALSE(QFileInfo::exists(Path(QString("run/") + kGuardFile)));
}

} // namespace
