// The commented sample settings file that is installed for every user.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "service/settings.h"
#include "trace/trace.h"

namespace {

// The path is fixed at build time from the source tree, so tests read the sample as checked in.
const std::string kSample = LUMORA_SOURCE_DIR "/res/korvan-lumora.conf";

// Returns the whole file. An unreadable sample gives an empty string, which
// LoadsAsShippedAndSetsNothing reports.
std::string ReadSample()
{
    std::ifstream in(kSample);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Removes the comment mark of the line ";KEY = ..." and gives it `value`
// (kept as written when empty); fails the test when there is no such line.
std::string Uncomment(const std::string& text, const std::string& key,
                      const std::string& value = "")
{
    // multiline makes ^ and $ match at each line. The key goes into the pattern as written, so it
    // must not contain regex characters. Only the first matching line changes: ";host = " with
    // value "unlock.example.net" becomes "host = unlock.example.net", and with no value the shown
    // value stays.
    const std::regex line("^;(" + key + " = )(.*)$", std::regex::multiline);
    std::smatch found;
    if (!std::regex_search(text, found, line)) {
        ADD_FAILURE() << "no commented line for " << key << " in " << kSample;
        return text;
    }
    return found.prefix().str() + found[1].str() + (value.empty() ? found[2].str() : value) +
           found.suffix().str();
}

class SampleSettings : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "lumora-sample-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so pattern then holds the created directory.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing inside TearDown.
        std::filesystem::remove_all(m_dir, ignored);
    }

    // Loads `text` as a settings file; the error is empty when it loaded.
    std::string Load(const std::string& text, lumora_settings& settings)
    {
        const std::string path = m_dir + "/korvan-lumora.conf";
        std::ofstream(path) << text;
        std::string error;
        // Ensures a failed load never looks like success when compared with the empty string.
        if (load_settings(path, settings, error) != 0 && error.empty())
            error = "failed without a reason";
        return error;
    }

    std::string m_dir;
};

// Every setting in the shipped file is commented out. Loading it must succeed and leave the
// defaults, even replacing a module value set beforehand.
TEST_F(SampleSettings, LoadsAsShippedAndSetsNothing)
{
    const std::string text = ReadSample();
    ASSERT_FALSE(text.empty()) << kSample;
    lumora_settings settings;
    settings.module = "left over";
    EXPECT_EQ(Load(text, settings), "");
    const lumora_settings defaults;
    EXPECT_EQ(settings.module, defaults.module);
    EXPECT_EQ(settings.service.host, "");
    EXPECT_EQ(settings.service.key, "");
    EXPECT_EQ(settings.trace_file, "");
}

TEST_F(SampleSettings, WithHostAndKeyFilledInIsReadyForTheService)
{
    std::string text = Uncomment(ReadSample(), "host", "unlock.example.net");
    text = Uncomment(text, "key", "0123456789abcdef0123456789ABCDEF");
    lumora_settings settings;
    ASSERT_EQ(Load(text, settings), "");
    EXPECT_EQ(settings.service.host, "unlock.example.net");
    EXPECT_EQ(settings.service.key, "0123456789abcdef0123456789ABCDEF");
    std::string error;
    EXPECT_EQ(check_service_config(settings.service, "", error), 0) << error;
}

TEST_F(SampleSettings, ServiceErrorsExampleReadsOnceUncommented)
{
    std::string text = ReadSample();
    // Erasing the ';' right after each newline uncomments the section header and its two example
    // lines, so the map must then hold exactly those two codes.
    for (const std::string mark : {";[service_errors]", ";3 = ", ";4 = "}) {
        const std::size_t at = text.find("\n" + mark);
        ASSERT_NE(at, std::string::npos) << mark;
        text.erase(at + 1, 1);
    }
    lumora_settings settings;
    ASSERT_EQ(Load(text, settings), "");
    ASSERT_EQ(settings.service_errors.size(), 2u);
    EXPECT_EQ(settings.service_errors.at(3),
              "The service code is wrong. Check it with the help desk.");
}

// A default the sample shows is the default the program uses.
TEST_F(SampleSettings, ShownDefaultsAreTheBuiltInOnes)
{
    // XDG_STATE_HOME is removed so trace_file_path gives its built-in default. It is restored
    // before any ASSERT, so a failing check cannot leave the environment changed.
    const char* savedState = std::getenv("XDG_STATE_HOME");
    const std::string saved = savedState ? savedState : "";
    ::unsetenv("XDG_STATE_HOME");

    std::string text = ReadSample();
    // With no value passed, each uncommented line keeps the value the sample shows.
    for (const char* key : {"tls_min_version", "timeout_seconds", "module", "file"})
        text = Uncomment(text, key);
    lumora_settings shown;
    const std::string error = Load(text, shown);
    const std::string tracePath = trace_file_path(); // with no file set: the default
    if (savedState)
        ::setenv("XDG_STATE_HOME", saved.c_str(), 1);

    ASSERT_EQ(error, "");
    const lumora_settings defaults;
    EXPECT_EQ(shown.service.tls_min_version, defaults.service.tls_min_version);
    EXPECT_EQ(shown.service.timeout_seconds, defaults.service.timeout_seconds);
    EXPECT_EQ(shown.module, defaults.module);
    EXPECT_EQ(shown.trace_file, tracePath);
}

} // namespace
