/*
 * Checks how BindTokenModule loads a token module and how ReleaseTokenModule and the TokenContext
 * destructor unload it. Failures are driven three ways: paths that cannot be loaded, fixture
 * builds with broken exports, and the emulator told through its state file to fail one call. Each
 * binding is expected to call C_GetFunctionList, X_GetAuxFunctionList and C_Initialize in that
 * order and to stop at the first failure. Other cases check that a module or folder writable by
 * group or others, or owned by another user, is refused before any of its code runs, including one
 * found by bare name through LD_LIBRARY_PATH, which is tested in a respawned copy of this program.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support.h"
#include "token/module_binding.h"

namespace {

using lumora_test::EmulatorTest;
using lumora_test::TempDir;

bool IsLoaded(const char* path)
{
    // RTLD_NOLOAD returns a handle only for a library already in the process and never loads it;
    // the handle still adds a reference, so it is closed at once to leave the count as it was.
    void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr)
        return false;
    dlclose(h);
    return true;
}

void ExpectUnbound(const TokenContext& ctx)
{
    EXPECT_EQ(ctx.m_hModule, nullptr);
    EXPECT_EQ(ctx.m_pFunctionList, nullptr);
    EXPECT_EQ(ctx.m_pAuxList, nullptr);
}

// Three ways to fail: a bare name not on the search path, an absolute path to nothing, and a file
// that exists but is plain text.
TEST(TokenBinding, ModuleThatCannotBeLoadedReports107)
{
    TempDir dir;
    lumora_test::WriteFile(dir.File("libnot-a-module.so"), "just text\n");
    for (const std::string& name : {std::string("libno-such-lumora-module.so"),
                                    dir.File("missing.so"), dir.File("libnot-a-module.so")}) {
        SCOPED_TRACE(name);
        TokenContext ctx;
        std::string reason;
        EXPECT_EQ(BindTokenModule(ctx, name, reason), kMsgCannotLoadModule);
        ExpectUnbound(ctx);
        // The loader's own words, which name the file.
        EXPECT_NE(reason.find(name), std::string::npos) << reason;
    }
}

TEST(TokenBinding, BrokenExportsReport108WithTheModuleUnloaded)
{
    for (const char* path :
         {LUMORA_FIXTURE_NO_AUX, LUMORA_FIXTURE_NO_LIST, LUMORA_FIXTURE_NULL_LIST}) {
        SCOPED_TRACE(path);
        TokenContext ctx;
        // Nonzero slot and session values let the checks below show that a failed binding neither
        // clears nor overwrites them.
        ctx.m_slotId = 3;
        ctx.m_hSession = 9;
        std::string reason;
        EXPECT_EQ(BindTokenModule(ctx, path, reason), kMsgModuleBroken);
        EXPECT_FALSE(reason.empty());
        ExpectUnbound(ctx);
        // The module must be gone from the process after a failed binding, not only unreferenced
        // by the context.
        EXPECT_FALSE(IsLoaded(path));
        // The binding leaves the discovery fields alone.
        EXPECT_EQ(ctx.m_slotId, 3u);
        EXPECT_EQ(ctx.m_hSession, 9u);
    }
}

// Each failing step stops the binding there: nothing after it is called.
struct FailingStep
{
    // Used as the test's name suffix; the other fields are the state file, the expected message,
    // the exact call log and the exact reason.
    const char* name;
    const char* stateFile;
    unsigned message;
    std::vector<std::string> calls;
    const char* reason;
};

class TokenBindingFailure : public EmulatorTest, public ::testing::WithParamInterface<FailingStep>
{
};

TEST_P(TokenBindingFailure, ReportsItsMessageAndUnloads)
{
    // A "fail = NAME VALUE" line makes the emulator return VALUE from NAME; the call log records
    // every call with the value it returned.
    WriteState(GetParam().stateFile);
    // Starting from a non-empty reason checks that binding replaces it instead of appending.
    std::string reason = "stale";
    EXPECT_EQ(BindTokenModule(m_ctx, LUMORA_EMULATOR_PATH, reason), GetParam().message);
    EXPECT_EQ(reason, GetParam().reason);
    ExpectUnbound(m_ctx);
    EXPECT_FALSE(IsLoaded(LUMORA_EMULATOR_PATH));
    EXPECT_EQ(CallLog(), GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, TokenBindingFailure,
    ::testing::Values(
        FailingStep{"FunctionList",
                    "fail = C_GetFunctionList 0x5\n",
                    kMsgModuleBroken,
                    {"C_GetFunctionList 0x5"},
                    "C_GetFunctionList returned 0x00000005"},
        FailingStep{"AuxList",
                    "fail = X_GetAuxFunctionList 6\n",
                    kMsgModuleBroken,
                    {"C_GetFunctionList 0x0", "X_GetAuxFunctionList 0x6"},
                    "X_GetAuxFunctionList returned 0x00000006"},
        FailingStep{"Initialize",
                    "fail = C_Initialize 0x30\n",
                    kMsgCannotInitModule,
                    {"C_GetFunctionList 0x0", "X_GetAuxFunctionList 0x0", "C_Initialize 0x30"},
                    "C_Initialize returned 0x00000030"},
        FailingStep{"AlreadyInitialized",
                    "fail = C_Initialize 0x191\n",
                    kMsgCannotInitModule,
                    {"C_GetFunctionList 0x0", "X_GetAuxFunctionList 0x0", "C_Initialize 0x191"},
                    "C_Initialize returned 0x00000191"},
        // A state file the emulator cannot read is a module that cannot start.
        FailingStep{"BadStateFile",
                    "[slot 0]\nno_such_key = 1\n",
                    kMsgCannotInitModule,
                    {"C_GetFunctionList 0x0", "X_GetAuxFunctionList 0x0", "C_Initialize 0x5"},
                    "C_Initialize returned 0x00000005"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EmulatorTest, TokenBindingSucceedsAndReleaseUnloads)
{
    WriteState("[slot 0]\nserial = A\n");
    // The slot is preset to show that a successful binding keeps it, while the session is expected
    // to start at zero.
    m_ctx.m_slotId = 4;
    std::string reason = "stale";
    ASSERT_EQ(BindTokenModule(m_ctx, LUMORA_EMULATOR_PATH, reason), 0u);
    EXPECT_EQ(reason, "");
    EXPECT_NE(m_ctx.m_hModule, nullptr);
    ASSERT_NE(m_ctx.m_pFunctionList, nullptr);
    ASSERT_NE(m_ctx.m_pAuxList, nullptr);
    EXPECT_EQ(m_ctx.m_slotId, 4u);
    EXPECT_EQ(m_ctx.m_hSession, 0u);
    EXPECT_EQ(CallNames(), (std::vector<std::string>{"C_GetFunctionList", "X_GetAuxFunctionList",
                                                     "C_Initialize"}));

    ReleaseTokenModule(m_ctx);
    ExpectUnbound(m_ctx);
    EXPECT_FALSE(IsLoaded(LUMORA_EMULATOR_PATH));
    // No call into the module on release: C_Finalize is never made.
    EXPECT_EQ(CallLog().size(), 3u);

    // A second release on a context already unbound must leave it unbound and not fail.
    ReleaseTokenModule(m_ctx);
    ExpectUnbound(m_ctx);
}

TEST_F(EmulatorTest, TokenContextReleasesWhenItGoesAway)
{
    WriteState("");
    {
        TokenContext ctx;
        // The context is bound inside the inner block so its destructor runs at the closing brace;
        // nothing else releases it.
        ASSERT_EQ(BindTokenModule(ctx, LUMORA_EMULATOR_PATH), 0u);
        EXPECT_TRUE(IsLoaded(LUMORA_EMULATOR_PATH));
    }
    EXPECT_FALSE(IsLoaded(LUMORA_EMULATOR_PATH));
}

TEST_F(EmulatorTest, TokenBindingFindsABareNameThroughTheSearchOrder)
{
    // ctest puts the build's library folder on the library path, as a system's
    // library path would list the vendor's.
    const char* libraryPath = std::getenv("LD_LIBRARY_PATH");
    const std::string folder = std::filesystem::path(LUMORA_EMULATOR_PATH).parent_path();
    if (libraryPath == nullptr || std::string(libraryPath).find(folder) == std::string::npos)
        GTEST_SKIP() << "run with LD_LIBRARY_PATH=" << folder << " (ctest sets it)";
    WriteState("");
    std::string bare = kDefaultTokenModule;
    // With no slash in the name, the dynamic loader searches its library path instead of opening a
    // file directly.
    ASSERT_EQ(bare.find('/'), std::string::npos);
    EXPECT_EQ(BindTokenModule(m_ctx, bare), 0u);
    EXPECT_TRUE(IsLoaded(LUMORA_EMULATOR_PATH));
}

// Who may write the module or its folder. Each case copies the emulator into
// a private folder and then opens one hole.
struct ModulePlace
{
    const char* name;
    // Permission bits applied to the copy's folder and to the copy itself before binding.
    mode_t folderMode;
    mode_t fileMode;
    bool throughLink;    // named through a link in a private folder
    const char* refusal; // expected in the reason; nullptr: bound
};

class TokenBindingPermissions : public EmulatorTest,
                                public ::testing::WithParamInterface<ModulePlace>
{
};

TEST_P(TokenBindingPermissions, RefusesWhatOthersCouldReplace)
{
    const ModulePlace& place = GetParam();
    WriteState("");
    const std::string folder = m_dir.File("modules");
    // Copying into m_dir lets the test set modes freely; the default module name is not required
    // by the checks.
    const std::string module = folder + "/libkrv7350csp11v2.so";
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    ASSERT_TRUE(std::filesystem::copy_file(LUMORA_EMULATOR_PATH, module));
    ASSERT_EQ(chmod(module.c_str(), place.fileMode), 0);
    ASSERT_EQ(chmod(folder.c_str(), place.folderMode), 0);
    std::string name = module;
    if (place.throughLink) {
        name = m_dir.File("link.so");
        ASSERT_EQ(symlink(module.c_str(), name.c_str()), 0);
    }

    std::string reason;
    const unsigned message = BindTokenModule(m_ctx, name, reason);
    chmod(folder.c_str(), 0700); // so the folder can be removed

    // A null refusal means the place is acceptable and binding must succeed; ReadableByAll shows
    // that read and execute bits for others do not matter, only write bits.
    if (place.refusal == nullptr) {
        EXPECT_EQ(message, 0u) << reason;
        return;
    }
    EXPECT_EQ(message, kMsgCannotLoadModule);
    EXPECT_NE(reason.find(place.refusal), std::string::npos) << reason;
    ExpectUnbound(m_ctx);
    // Refused before loading: the module never ran.
    EXPECT_FALSE(IsLoaded(module.c_str()));
    // An empty call log proves C_GetFunctionList was never reached, so the module's code was not
    // run.
    EXPECT_TRUE(CallLog().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Places, TokenBindingPermissions,
    ::testing::Values(ModulePlace{"PrivateFolder", 0700, 0755, false, nullptr},
                      ModulePlace{"ReadableByAll", 0755, 0755, false, nullptr},
                      ModulePlace{"GroupWritableFolder", 0770, 0755, false, "folder"},
                      ModulePlace{"WorldWritableFolder", 0777, 0755, false, "folder"},
                      ModulePlace{"StickyWorldWritableFolder", 01777, 0755, false, "folder"},
                      ModulePlace{"GroupWritableFile", 0755, 0775, false, "module file"},
                      ModulePlace{"WorldWritableFile", 0755, 0757, false, "module file"},
                      ModulePlace{"LinkToAWritableFolder", 0777, 0755, true, "folder"},
                      ModulePlace{"LinkToAWritableFile", 0755, 0777, true, "module file"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EmulatorTest, TokenBindingRefusesAModuleOfAnotherUser)
{
    // chown to another user needs root, so the test skips for anyone else.
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user";
    WriteState("");
    const std::string module = m_dir.File("libkrv7350csp11v2.so");
    ASSERT_TRUE(std::filesystem::copy_file(LUMORA_EMULATOR_PATH, module));
    // 65534 is only a uid other than the caller's; the reason is expected to name it.
    ASSERT_EQ(chown(module.c_str(), 65534, 65534), 0);
    std::string reason;
    EXPECT_EQ(BindTokenModule(m_ctx, module, reason), kMsgCannotLoadModule);
    EXPECT_NE(reason.find("belongs to user 65534"), std::string::npos) << reason;
    EXPECT_TRUE(CallLog().empty());
}

// The linker reads LD_LIBRARY_PATH only when a process starts, so a bare name
// found in a writable folder is tried in a fresh run of this program, which
// binds it, prints the message number and the reason, and ends before any test.
constexpr const char* kBareNameChild = "LUMORA_TEST_BARE_NAME_CHILD";

// Runs during static initialisation, before gtest starts, and only when the marker variable is
// set; otherwise it returns 0 and the program goes on as usual.
const int kBareNameChildRun = [] {
    if (std::getenv(kBareNameChild) == nullptr)
        return 0;
    TokenContext ctx;
    std::string reason;
    const unsigned message = BindTokenModule(ctx, kDefaultTokenModule, reason);
    std::printf("%u %s\n", message, reason.c_str());
    std::fflush(stdout);
    // _Exit ends the child at once, without running tests, static destructors or ctx's destructor,
    // after stdout has been flushed into the output file.
    std::_Exit(0);
}();

TEST_F(EmulatorTest, TokenBindingChecksTheFileTheLinkerChoseForABareName)
{
    const std::string folder = m_dir.File("libs");
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    ASSERT_TRUE(
        std::filesystem::copy_file(LUMORA_EMULATOR_PATH, folder + "/" + kDefaultTokenModule));
    // A world-writable folder is the condition the child's binding must detect.
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    const std::string output = m_dir.File("child.out");
    // This process's environment (the emulator's files, sanitizer options) with
    // the writable folder as the library path.
    std::vector<std::string> environment = {"LD_LIBRARY_PATH=" + folder,
                                            std::string(kBareNameChild) + "=1"};
    // rfind with position 0 is a prefix test, so only the inherited LD_LIBRARY_PATH entry is
    // dropped and replaced by the one above.
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::string(*entry).rfind("LD_LIBRARY_PATH=", 0) != 0)
            environment.emplace_back(*entry);
    std::vector<char*> envp;
    // envp points into the strings of environment, so that vector must stay unchanged until the
    // spawn is done.
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    WriteState("");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char* argv[] = {const_cast<char*>("token_test_binding"), nullptr};
    pid_t pid = 0;
    // /proc/self/exe starts this same test binary again, and the redirect sends the child's
    // printed line into the output file.
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Restored only after the child has finished, so it bound against the writable folder; 0700
    // lets TempDir remove it.
    chmod(folder.c_str(), 0700);

    const std::string out = lumora_test::ReadFile(output);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // The expected line is the message number followed by the reason, exactly as the child prints
    // them.
    EXPECT_EQ(out, "107 the folder " + folder + " is writable by its group or others\n");
    // Loaded to learn where it lies, then dropped before its tables were asked for.
    EXPECT_TRUE(CallLog().empty());
}

} // namespace
