#include <cstdlib>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/lumora_app.h"
#include "gui_test_support.h"
#include "platform/message_box.h"
#include "service/settings.h"

namespace {

struct ArgumentCase
{
    QStringList arguments;
    std::string configPath;
    bool error;
};

TEST(AppCommandLine, ReadsTheConfigOptionAndRefusesTheRest)
{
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
        EXPECT_EQ(line.configPath, c.configPath) << c.arguments.join(' ').toStdString();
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
        m_savedConfigHome = qgetenv("XDG_CONFIG_HOME");
        m_savedHome = qgetenv("HOME");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(Path("config")));
        qputenv("HOME", QFile::encodeName(Path("home")));
    }
    void TearDown() override
    {
        qputenv("XDG_CONFIG_HOME", m_savedConfigHome);
        qputenv("HOME", m_savedHome);
    }

    QString Path(const QString& relative) const { return m_root.filePath(relative); }

    std::string Write(const QString& relative, const QByteArray& content)
    {
        const QString path = Path(relative);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return QFile::encodeName(path).toStdString();
    }

    std::string SystemDir() const { return QFile::encodeName(Path("etc-xdg")).toStdString(); }

    QTemporaryDir m_root;
    QByteArray m_savedConfigHome;
    QByteArray m_savedHome;
};

TEST_F(AppSettingsFile, UserFileComesBeforeTheSystemFile)
{
    const std::string system = Write("etc-xdg/korvan-lumora/korvan-lumora.conf", "");
    EXPECT_EQ(find_settings_file(SystemDir()), system);
    const std::string user = Write("config/korvan-lumora/korvan-lumora.conf", "");
    EXPECT_EQ(find_settings_file(SystemDir()), user);
}

TEST_F(AppSettingsFile, HomeConfigStandsInForAnUnsetOrRelativeConfigHome)
{
    const std::string home = Write("home/.config/korvan-lumora/korvan-lumora.conf", "");
    for (const char* value : {"", "relative/config"}) {
        qputenv("XDG_CONFIG_HOME", value);
        EXPECT_EQ(find_settings_file(SystemDir()), home) << "XDG_CONFIG_HOME=" << value;
    }
}

TEST_F(AppSettingsFile, NoFileMeansBuiltInDefaults)
{
    EXPECT_EQ(find_settings_file(SystemDir()), "");
    platform::MessageBoxRecorder boxes;
    lumora_settings settings;
    settings.module = "left over";
    EXPECT_TRUE(CLumoraApp::LoadSettings("", settings));
    EXPECT_EQ(settings.module, "libkrv7350csp11v2.so");
    EXPECT_EQ(settings.service.host, "");
    EXPECT_TRUE(boxes.m_entries.empty());
}

TEST_F(AppSettingsFile, GoodFileIsRead)
{
    const std::string path = Write("good.conf", "[token]\nmodule = /opt/token/libx.so\n");
    platform::MessageBoxRecorder boxes;
    lumora_settings settings;
    EXPECT_TRUE(CLumoraApp::LoadSettings(path, settings));
    EXPECT_EQ(settings.module, "/opt/token/libx.so");
    EXPECT_TRUE(boxes.m_entries.empty());
}

TEST_F(AppSettingsFile, BadOrMissingFileIsReportedAsAnError)
{
    const std::string bad = Write("bad.conf", "[token]\nmodul = typo\n");
    for (const std::string& path : {bad, Path("missing.conf").toStdString()}) {
        platform::MessageBoxRecorder boxes;
        lumora_settings settings;
        EXPECT_FALSE(CLumoraApp::LoadSettings(path, settings)) << path;
        ASSERT_EQ(boxes.m_entries.size(), 1u) << path;
        EXPECT_EQ(boxes.m_entries[0].id, 135u);
        EXPECT_EQ(boxes.m_entries[0].icon, platform::MsgIcon::Error);
        EXPECT_TRUE(boxes.m_entries[0].text.startsWith("Error in the settings: "))
            << boxes.m_entries[0].text.toStdString();
        EXPECT_TRUE(boxes.m_entries[0].text.contains(QString::fromStdString(path)))
            << boxes.m_entries[0].text.toStdString();
    }
}

} // namespace
