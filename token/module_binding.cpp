#include "token/module_binding.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

#include "token/token_result.h"

namespace {

// Any failure after loading leaves the context unbound with the module gone.
unsigned FailBinding(TokenContext& ctx, unsigned messageId, std::string& reason, std::string why)
{
    ReleaseTokenModule(ctx);
    reason = std::move(why);
    return messageId;
}

std::string LoaderError(const char* fallback)
{
    const char* text = dlerror();
    return text != nullptr ? text : fallback;
}

std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Empty when only its owner, and that is this user or root, can write `path`.
std::string WritableByOthers(const std::string& path, const char* what)
{
    struct stat info = {};
    // What cannot be looked at is left to the loader, which names the problem.
    if (stat(path.c_str(), &info) != 0)
        return {};
    if (info.st_uid != 0 && info.st_uid != geteuid())
        return "the " + std::string(what) + " " + path + " belongs to user " +
               std::to_string(info.st_uid) + ", neither this user nor root";
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "the " + std::string(what) + " " + path + " is writable by its group or others";
    return {};
}

// Checks the file a path names, the folder the name is in and, through links,
// the folder of the file itself.
std::string UnsafeModuleFile(const std::string& path)
{
    std::string problem = WritableByOthers(FolderOf(path), "folder");
    if (problem.empty())
        problem = WritableByOthers(path, "module file");
    if (!problem.empty())
        return problem;
    std::unique_ptr<char, decltype(&std::free)> real(realpath(path.c_str(), nullptr), &std::free);
    if (real != nullptr && FolderOf(real.get()) != FolderOf(path))
        return WritableByOthers(FolderOf(real.get()), "folder");
    return {};
}

// The file the dynamic linker chose for a loaded module; empty when unknown.
std::string LoadedFile(void* handle)
{
    struct link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr)
        return {};
    return map->l_name;
}

} // namespace

unsigned BindTokenModule(TokenContext& ctx, const std::string& moduleName, std::string& reason,
                         bool needAuxTable)
{
    reason.clear();
    const bool bareName = moduleName.find('/') == std::string::npos;
    if (!bareName) {
        if (std::string problem = UnsafeModuleFile(moduleName); !problem.empty()) {
            reason = std::move(problem);
            return kMsgCannotLoadModule;
        }
    }
    ctx.m_hModule = dlopen(moduleName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (ctx.m_hModule == nullptr) {
        reason = LoaderError("the module cannot be loaded");
        return kMsgCannotLoadModule;
    }
    if (bareName) {
        const std::string file = LoadedFile(ctx.m_hModule);
        if (std::string problem = file.empty() ? std::string() : UnsafeModuleFile(file);
            !problem.empty())
            return FailBinding(ctx, kMsgCannotLoadModule, reason, std::move(problem));
    }

    auto getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(dlsym(ctx.m_hModule, "C_GetFunctionList"));
    if (getFunctionList == nullptr)
        return FailBinding(ctx, kMsgModuleBroken, reason, "no C_GetFunctionList in the module");
    // A table reported as delivered but left null would crash the first call.
    if (const CK_RV rv = getFunctionList(&ctx.m_pFunctionList); rv != CKR_OK)
        return FailBinding(ctx, kMsgModuleBroken, reason, CallFailed("C_GetFunctionList", rv));
    if (ctx.m_pFunctionList == nullptr)
        return FailBinding(ctx, kMsgModuleBroken, reason, "C_GetFunctionList gave no table");

    auto getAuxList =
        reinterpret_cast<X_C_GetAuxFunctionList>(dlsym(ctx.m_hModule, "X_GetAuxFunctionList"));
    if (getAuxList == nullptr && needAuxTable)
        return FailBinding(ctx, kMsgModuleBroken, reason, "no X_GetAuxFunctionList in the module");
    if (getAuxList != nullptr) {
        if (const CK_RV rv = getAuxList(&ctx.m_pAuxList); rv != CKR_OK)
            return FailBinding(ctx, kMsgModuleBroken, reason,
                               CallFailed("X_GetAuxFunctionList", rv));
        if (ctx.m_pAuxList == nullptr)
            return FailBinding(ctx, kMsgModuleBroken, reason, "X_GetAuxFunctionList gave no table");
    }

    if (const CK_RV rv = ctx.m_pFunctionList->C_Initialize(nullptr); rv != CKR_OK)
        return FailBinding(ctx, kMsgCannotInitModule, reason, CallFailed("C_Initialize", rv));
    return 0;
}

unsigned BindTokenModule(TokenContext& ctx, const std::string& moduleName)
{
    std::string reason;
    return BindTokenModule(ctx, moduleName, reason);
}

void ReleaseTokenModule(TokenContext& ctx)
{
    if (ctx.m_hModule != nullptr) {
        // Nothing useful can be done if unloading fails; the handle is dropped either way.
        dlclose(ctx.m_hModule);
        ctx.m_hModule = nullptr;
    }
    ctx.m_pAuxList = nullptr;
    ctx.m_pFunctionList = nullptr;
}
