// Runs every seed and every kept reproducer of the fuzz targets through the
// same checks, in the main build with its own compiler and sanitizers, so a
// change that breaks one fails the ordinary test run too.
//
// A finding of scripts/fuzz goes into regressions/<target>/ under a name that
// says what it broke.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "fuzz_checks.h"
#include "reply_path.h"

namespace fs = std::filesystem;

namespace {

struct fuzz_target
{
    const char* name;
    std::string (*check)(const uint8_t*, size_t);
};

void PrintTo(const fuzz_target& target, std::ostream* os)
{
    *os << target.name;
}

// The parser dumps every reply to standard output, where the test's own
// report goes.
class quiet_stdout
{
public:
    quiet_stdout()
    {
        std::fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            close(null);
        }
    }
    ~quiet_stdout()
    {
        std::fflush(stdout);
        if (m_saved >= 0) {
            dup2(m_saved, STDOUT_FILENO);
            close(m_saved);
        }
    }
    quiet_stdout(const quiet_stdout&) = delete;
    quiet_stdout& operator=(const quiet_stdout&) = delete;

private:
    int m_saved = -1;
};

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class FuzzReplay : public ::testing::TestWithParam<fuzz_target>
{
protected:
    static void SetUpTestSuite()
    {
        fuzz_setup();
        ASSERT_EQ(0, start_scripted_peer());
    }
};

TEST_P(FuzzReplay, SeedsAndReproducersPassTheChecks)
{
    const fuzz_target& target = GetParam();
    int inputs = 0;
    for (const char* folder : {"corpus", "regressions"}) {
        const fs::path dir = fs::path(LUMORA_FUZZ_DIR) / folder / target.name;
        if (!fs::is_directory(dir))
            continue;
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string bytes = read_file(entry.path());
            std::string problem;
            {
                quiet_stdout quiet;
                problem =
                    target.check(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            }
            EXPECT_EQ("", problem) << entry.path();
            ++inputs;
        }
    }
    // Without its seeds this test would pass on nothing.
    EXPECT_GT(inputs, 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay,
                         ::testing::Values(fuzz_target{"base64_decode", check_base64_decode},
                                           fuzz_target{"unwrap_envelope", check_unwrap_envelope},
                                           fuzz_target{"service_reply", check_service_reply},
                                           fuzz_target{"reply_path", check_reply_path}),
                         [](const ::testing::TestParamInfo<fuzz_target>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
