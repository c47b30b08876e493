#include <dlfcn.h>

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

TEST(TokenBinding, ModuleThatCannotBeLoadedReports107)
{
    TempDir dir;
    lumora_test::WriteFile(dir.File("libnot-a-module.so"), "just text\n");
    for (const std::string& name : {std::string("libno-such-lumora-module.so"),
                                    dir.File("missing.so"), dir.File("libnot-a-module.so")}) {
        SCOPED_TRACE(name);
        TokenContext ctx;
        EXPECT_EQ(BindTokenModule(ctx, name), kMsgCannotLoadModule);
        ExpectUnbound(ctx);
    }
}

TEST(TokenBinding, BrokenExportsReport108WithTheModuleUnloaded)
{
    for (const char* path :
         {LUMORA_FIXTURE_NO_AUX, LUMORA_FIXTURE_NO_LIST, LUMORA_FIXTURE_NULL_LIST}) {
        SCOPED_TRACE(path);
        TokenContext ctx;
        ctx.m_slotId = 3;
        ctx.m_hSession = 9;
        EXPECT_EQ(BindTokenModule(ctx, path), kMsgModuleBroken);
        ExpectUnbound(ctx);
        EXPECT_FALSE(IsLoaded(path));
        // The binding leaves the discovery fields alone.
        EXPECT_EQ(ctx.m_slotId, 3u);
        EXPECT_EQ(ctx.m_hSession, 9u);
    }
}

// Each failing step stops the binding there: nothing after it is called.
struct FailingStep
{
    const char* name;
    const char* stateFile;
    unsigned message;
    std::vector<std::string> calls;
};

class TokenBindingFailure : public EmulatorTest, public ::testing::WithParamInterface<FailingStep>
{
};

TEST_P(TokenBindingFailure, ReportsItsMessageAndUnloads)
{
    WriteState(GetParam().stateFile);
    EXPECT_EQ(BindTokenModule(m_ctx, LUMORA_EMULATOR_PATH), GetParam().message);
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
                    {"C_GetFunctionList 0x5"}},
        FailingStep{"AuxList",
                    "fail = X_GetAuxFunctionList 6\n",
                    kMsgModuleBroken,
                    {"C_GetFunctionList 0x0", "X_GetAuxFunctionList 0x6"}},
        FailingStep{"Initialize",
                    "fail = C_Initialize 0x30\n",
                    kMsgCannotInitModule,
                    {"C_GetFunctionList 0x0", "X_GetAuxFunctionList 0x0", "C_Initialize 0x30"}},
        FailingStep{"AlreadyInitialized",
                    "fail = C_Initialize 0x191\n",
                    kMsgCannotInitModule,
                    {"C_GetFunctionList 0x0", "X_GetAuxFunctionList 0x0", "C_Initialize 0x191"}},
        // A state file the emulator cannot read is a module that cannot start.
        FailingStep{"BadStateFile",
                    "[slot 0]\nno_such_key = 1\n",
                    kMsgCannotInitModule,
                    {"C_GetFunctionList 0x0", "X_GetAuxFunctionList 0x0", "C_Initialize 0x5"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EmulatorTest, TokenBindingSucceedsAndReleaseUnloads)
{
    WriteState("[slot 0]\nserial = A\n");
    m_ctx.m_slotId = 4;
    Bind();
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

    ReleaseTokenModule(m_ctx);
    ExpectUnbound(m_ctx);
}

TEST_F(EmulatorTest, TokenContextReleasesWhenItGoesAway)
{
    WriteState("");
    {
        TokenContext ctx;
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
    ASSERT_EQ(bare.find('/'), std::string::npos);
    EXPECT_EQ(BindTokenModule(m_ctx, bare), 0u);
    EXPECT_TRUE(IsLoaded(LUMORA_EMULATOR_PATH));
}

} // namespace
