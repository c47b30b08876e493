/*
 * Tests the program's startup: the command-line parser, the search for the settings file and its
 * loading, and what InitInstance reports when the token module cannot be bound. The settings tests
 * run in a fixture that points XDG_CONFIG_HOME and HOME into a temporary folder and restores them
 * afterwards, so find_settings_file only finds files the test wrote. The module tests are
 * parameterized. Each case writes a settings file that names a module and a trace file, sends
 * standard error to a file, and runs InitInstance. It then checks the single error box, the exit
 * status, and the text on standard error and in the trace.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/lumora_app.h"
#include "gui_test_support.h"
#include "platform/message_box.h"
#include "service/settings.h"

namespace {

// One row of the table: the arguments as the program receives them with the program name first,
// the config path the parser should report, and whether it should report an error.
struct ArgumentCase
{
    QStringList arguments;
    std::string configPath;
    bool error;
};

TEST(AppCommandLine, ReadsTheConfigOptionAndRefusesTheRest)
{
    // --config is accepted with its value as the next argument or after '=', and the value may
    // contain spaces. A --config without a value or with an empty one, an unknown option and any
    // positional argument all set the error, and in those rows configPath stays empty.
    const ArgumentCase cases[] = {
        {{"korvan-lumora"}, "", false},
        {{"korvan-lumora", "--config", "/etc/x.conf"}, "/etc/x.conf", false},
        {{"korvan-lumora", "--config=my file.conf"}, "my file.conf", false},
        {{"korvan-lumora", "--config"}, "", true},
        {{"korvan-lumora", "--config="}, "", true},
        {{"korvan-lumora", "--verbose"}, "", true},
        {{"korvan-lumora", "settings.conf"}, "", true},
    };
    for (const ArgumentCase& c : cases) {
        const CommandLine line = ParseCommandLine(c.arguments);
        // The joined arguments go into each failure message so the failing row can be told apart.
        EXPECT_EQ(line.configPath, c.configPath) << c.arguments.join(' ').toStdString();
        // Only whether the error text is empty is checked, not its wording.
        EXPECT_EQ(!line.error.empty(), c.error) << c.arguments.join(' ').toStdString();
    }
}

// Points XDG_CONFIG_HOME and HOME at private folders for one test.
class AppSettingsFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        // Saved raw so TearDown can put the same values back for later tests in this process.
        m_savedConfigHome = qgetenv("XDG_CONFIG_HOME");
        m_savedHome = qgetenv("HOME");
        // Settings lookup now resolves the user folder under the temporary root instead of the
        // real account's.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(Path("config")));
        qputenv("HOME", QFile::encodeName(Path("home")));
    }
    void TearDown() override
    {
        qputenv("XDG_CONFIG_HOME", m_savedConfigHome);
        qputenv("HOME", m_savedHome);
    }

    QString Path(const QString& relative) const { return m_root.filePath(relative); }

    // Creates any missing parent folders, writes the content and returns the path in the
    // file-system encoding, the form find_settings_file returns. The QFile closes when it goes out
    // of scope, so the content is on disk before the caller uses the path.
    std::string Write(const QString& relative, const QByteArray& content)
    {
        const QString path = Path(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return QFile::encodeName(path).toStdString();
    }

    // Passed to find_settings_file as the system configuration root, so only files under the
    // temporary root can be found.
    std::string SystemDir() const { return QFile::encodeName(Path("etc-xdg")).toStdString(); }

    QTemporaryDir m_root;
    QByteArray m_savedConfigHome;
    QByteArray m_savedHome;
};

TEST_F(AppSettingsFile, UserFileComesBeforeTheSystemFile)
{
    // With only the system copy present, that copy is found; once a user copy exists under
    // XDG_CONFIG_HOME it wins, though the system copy is still there.
    const std::string system = Write("etc-xdg/korvan-lumora/korvan-lumora.conf", "");
    EXPECT_EQ(find_settings_file(SystemDir()), system);
    const std::string user = Write("config/korvan-lumora/korvan-lumora.conf", "");
    EXPECT_EQ(find_settings_file(SystemDir()), user);
}

TEST_F(AppSettingsFile, HomeConfigStandsInForAnUnsetOrRelativeConfigHome)
{
    const std::string home = Write("home/.config/korvan-lumora/korvan-lumora.conf", "");
    // An empty value and a relative one are both passed over, and the lookup falls back to .config
    // under HOME.
    for (const char* value : {"", "relative/config"}) {
        qputenv("XDG_CONFIG_HOME", value);
        EXPECT_EQ(find_settings_file(SystemDir()), home) << "XDG_CONFIG_HOME=" << value;
    }
}

TEST_F(AppSettingsFile, NoFileMeansBuiltInDefaults)
{
    // Neither folder holds a file, so the lookup returns an empty path.
    EXPECT_EQ(find_settings_file(SystemDir()), "");
    platform::MessageBoxRecorder boxes;
    lumora_settings settings;
    // A value set beforehand shows that LoadSettings with an empty path overwrites the structure
    // with the built-in defaults instead of leaving fields as they were.
    settings.module = "left over";
    EXPECT_TRUE(CLumoraApp::LoadSettings("", settings));
    EXPECT_EQ(settings.module, "libkrv7350csp11v2.so");
    EXPECT_EQ(settings.service.host, "");
    // Falling back to defaults is not an error, so no box may appear.
    EXPECT_TRUE(boxes.m_entries.empty());
}

TEST_F(AppSettingsFile, GoodFileIsRead)
{
    // A known key in the [token] section is read into settings.module.
    const std::string path = Write("good.conf", "[token]\nmodule = /opt/token/libx.so\n");
    platform::MessageBoxRecorder boxes;
    lumora_settings settings;
    EXPECT_TRUE(CLumoraApp::LoadSettings(path, settings));
    EXPECT_EQ(settings.module, "/opt/token/libx.so");
    EXPECT_TRUE(boxes.m_entries.empty());
}

TEST_F(AppSettingsFile, BadOrMissingFileIsReportedAsAnError)
{
    // An unknown key and a file that does not exist take the same path: LoadSettings returns false
    // and shows exactly one error box.
    const std::string bad = Write("bad.conf", "[token]\nmodul = typo\n");
    for (const std::string& path : {bad, Path("missing.conf").toStdString()}) {
        // A fresh recorder and settings for each path, so the box count is per case.
        platform::MessageBoxRecorder boxes;
        lumora_settings settings;
        EXPECT_FALSE(CLumoraApp::LoadSettings(path, settings)) << path;
        ASSERT_EQ(boxes.m_entries.size(), 1u) << path;
        // The box must carry this id and the error icon, and its text must start with the fixed
        // prefix and name the file at fault.
        EXPECT_EQ(boxes.m_entries[0].id, 135u);
        EXPECT_EQ(boxes.m_entries[0].icon, platform::MsgIcon::Error);
        EXPECT_TRUE(boxes.m_entries[0].text.startsWith("Error in the settings: "))
            << boxes.m_entries[0].text.toStdString();
        EXPECT_TRUE(boxes.m_entries[0].text.contains(QString::fromStdString(path)))
            << boxes.m_entries[0].text.toStdString();
    }
}

// A token module that cannot be bound, as the program starts: the box first,
// then which module and why on standard error and in the trace, and status 1.
struct ModuleFailure
{
    // Used as the test's name in output.
    const char* name;
    const char* module; // nullptr: a copy of the emulator in a folder of the case
    // Text handed to guitest::EmulatorState for the run; in the cases, a fail line names a call
    // and a code, and both reappear in the expected reason.
    QByteArray emulatorState;
    mode_t folderMode; // of the copy's folder and file
    mode_t fileMode;
    // The id the one error box must carry.
    unsigned message;
    // Text that standard error and the trace must both contain.
    const char* reason;
};

// Lets googletest print a case by its name instead of its raw bytes.
void PrintTo(const ModuleFailure& failure, std::ostream* out)
{
    *out << failure.name;
}

class AppModuleFailure : public ::testing::TestWithParam<ModuleFailure>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_root.isValid());
        m_savedRuntime = qgetenv("XDG_RUNTIME_DIR");
        // The runtime folder is made owner-only, as the XDG base directory rules require of
        // XDG_RUNTIME_DIR, before the variable is pointed at it.
        ASSERT_TRUE(QDir(m_root.path()).mkdir("run"));
        ASSERT_TRUE(QFile::setPermissions(m_root.filePath("run"),
                                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_root.filePath("run")));
    }
    void TearDown() override { qputenv("XDG_RUNTIME_DIR", m_savedRuntime); }

    std::string Path(const QString& relative) const
    {
        return QFile::encodeName(m_root.filePath(relative)).toStdString();
    }

    QTemporaryDir m_root;
    QByteArray m_savedRuntime;
};

// Returns an empty string when the file cannot be opened, for example a trace that was never
// created.
std::string ReadText(const std::string& path)
{
    QFile file(QString::fromStdString(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

TEST_P(AppModuleFailure, ShowsTheBoxThenTellsWhichModuleAndWhyAndEndsWithStatus1)
{
    const ModuleFailure& failure = GetParam();
    // Lives until the end of the test, so it spans the InitInstance call.
    guitest::EmulatorState state(failure.emulatorState);
    std::string module = failure.module != nullptr ? failure.module : "";
    // A case without a module path gets a copy of the emulator in its own folder, with the file's
    // and the folder's modes taken from the case so that permission checks on the module can be
    // provoked.
    if (failure.module == nullptr) {
        const std::string folder = Path("modules");
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
        module = folder + "/libkrv7350csp11v2.so";
        ASSERT_TRUE(QFile::copy(LUMORA_EMULATOR_PATH, QString::fromStdString(module)));
        ASSERT_EQ(chmod(module.c_str(), failure.fileMode), 0);
        // The folder's mode is set last, after the copy is in place.
        ASSERT_EQ(chmod(folder.c_str(), failure.folderMode), 0);
    }
    const std::string trace = Path("trace.log");
    const std::string config = Path("korvan-lumora.conf");
    {
        QFile file(QString::fromStdString(config));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The module path and the trace file go into the settings file that InitInstance receives
        // through --config.
        file.write(QByteArray::fromStdString("[token]\nmodule = " + module +
                                             "\n[trace]\nfile = " + trace + "\n"));
    }

    // Standard error into a file for the run.
    const std::string errPath = Path("stderr.txt");
    // Flushed first so text the test had already buffered is not written into the capture file.
    std::fflush(stderr);
    // The original descriptor is kept so it can be restored after the run.
    const int saved = dup(STDERR_FILENO);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    // From here descriptor 2 writes to the file; the extra descriptor is closed because dup2 made
    // a copy.
    dup2(err, STDERR_FILENO);
    close(err);

    platform::MessageBoxRecorder boxes;
    // "no box" remains if no box is shown; the count check below then fails.
    std::string errAtBox = "no box";
    // Runs as the box is shown. Flushing and reading the capture file at that moment records what
    // had reached standard error before the box, and that text must not yet name the module.
    boxes.m_onShow = [&](const platform::MessageBoxRecorder::Entry&) {
        std::fflush(stderr);
        errAtBox = ReadText(errPath);
    };
    CLumoraApp app;
    // Goes through the same parser the program uses, with --config naming this case's file.
    const int status = app.InitInstance(
        ParseCommandLine({QStringLiteral("korvan-lumora"), QStringLiteral("--config"),
                          QString::fromStdString(config)}));

    std::fflush(stderr);
    // Standard error is restored before the checks so that their failure messages reach the real
    // stream.
    dup2(saved, STDERR_FILENO);
    close(saved);
    // Gives the owner full access to the copy's folder again so the temporary root can be removed;
    // for cases without a copy the call fails and its result is ignored.
    chmod(Path("modules").c_str(), 0700);

    EXPECT_EQ(status, 1);
    ASSERT_EQ(boxes.m_entries.size(), 1u);
    EXPECT_EQ(boxes.m_entries[0].id, failure.message);
    EXPECT_EQ(boxes.m_entries[0].icon, platform::MsgIcon::Error);
    // The module is named on standard error only after the box.
    EXPECT_EQ(errAtBox.find(module), std::string::npos) << errAtBox;
    const std::string errText = ReadText(errPath);
    // Standard error and the trace must both name the module and carry the reason.
    for (const std::string& text : {errText, ReadText(trace)}) {
        EXPECT_NE(text.find("token module " + module + " not bound"), std::string::npos) << text;
        EXPECT_NE(text.find(failure.reason), std::string::npos) << text;
    }
    // The captured text must begin with this prefix.
    EXPECT_TRUE(errText.starts_with("app_test_startup: ")) << errText;
}

// Cases that give a module path leave both modes at zero, since only a copied module gets a chmod.
// The missing file and the three permission cases share message 107 and differ in reason; a
// refused auxiliary table and a refused initialize each expect their own id. The last argument
// names each generated test after the case's name field.
INSTANTIATE_TEST_SUITE_P(
    Modules, AppModuleFailure,
    ::testing::Values(ModuleFailure{"NoSuchFile", "/nonexistent/libkrv7350csp11v2.so", "", 0, 0,
                                    107, "cannot open shared object file"},
                      ModuleFailure{"GroupWritableFolder", nullptr, "", 0775, 0755, 107,
                                    "is writable by its group or others"},
                      ModuleFailure{"WorldWritableFolder", nullptr, "", 0777, 0755, 107,
                                    "is writable by its group or others"},
                      ModuleFailure{"WritableFile", nullptr, "", 0755, 0666, 107, "module file"},
                      ModuleFailure{"NoAuxiliaryTable", LUMORA_EMULATOR_PATH,
                                    "fail = X_GetAuxFunctionList 0x6\n", 0, 0, 108,
                                    "X_GetAuxFunctionList returned 0x00000006"},
                      ModuleFailure{"InitializeRefused", LUMORA_EMULATOR_PATH,
                                    "fail = C_Initialize 0x191\n", 0, 0, 109,
                                    "C_Initialize returned 0x00000191"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
