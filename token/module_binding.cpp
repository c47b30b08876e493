#include "token/module_binding.h"

#include <dlfcn.h>

#include <cstdio>
#include <utility>

namespace {

// Any failure after loading leaves the context unbound with the module gone.
unsigned FailBinding(TokenContext& ctx, unsigned messageId, std::string& reason, std::string why)
{
    ReleaseTokenModule(ctx);
    reason = std::move(why);
    return messageId;
}

std::string CallFailed(const char* call, CK_RV rv)
{
    char text[96];
    std::snprintf(text, sizeof text, "%s returned 0x%08lX", call, static_cast<unsigned long>(rv));
    return text;
}

} // namespace

unsigned BindTokenModule(TokenContext& ctx, const std::string& moduleName)
{
    std::string reason;
    return BindTokenModule(ctx, moduleName, reason);
}

unsigned BindTokenModule(TokenContext& ctx, const std::string& moduleName, std::string& reason,
                         bool needAuxTable)
{
    reason.clear();
    ctx.m_hModule = dlopen(moduleName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (ctx.m_hModule == nullptr) {
        const char* why = dlerror();
        reason = why != nullptr ? why : "the module could not be loaded";
        return kMsgCannotLoadModule;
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
