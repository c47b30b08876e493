#include "token/module_binding.h"

#include <dlfcn.h>

namespace {

// Any failure after loading leaves the context unbound with the module gone.
unsigned FailBinding(TokenContext& ctx, unsigned messageId)
{
    ReleaseTokenModule(ctx);
    return messageId;
}

} // namespace

unsigned BindTokenModule(TokenContext& ctx, const std::string& moduleName)
{
    ctx.m_hModule = dlopen(moduleName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (ctx.m_hModule == nullptr)
        return kMsgCannotLoadModule;

    auto getFunctionList =
        reinterpret_cast<CK_C_GetFunctionList>(dlsym(ctx.m_hModule, "C_GetFunctionList"));
    if (getFunctionList == nullptr)
        return FailBinding(ctx, kMsgModuleBroken);
    // A table reported as delivered but left null would crash the first call.
    if (getFunctionList(&ctx.m_pFunctionList) != CKR_OK || ctx.m_pFunctionList == nullptr)
        return FailBinding(ctx, kMsgModuleBroken);

    auto getAuxList =
        reinterpret_cast<X_C_GetAuxFunctionList>(dlsym(ctx.m_hModule, "X_GetAuxFunctionList"));
    if (getAuxList == nullptr)
        return FailBinding(ctx, kMsgModuleBroken);
    if (getAuxList(&ctx.m_pAuxList) != CKR_OK || ctx.m_pAuxList == nullptr)
        return FailBinding(ctx, kMsgModuleBroken);

    if (ctx.m_pFunctionList->C_Initialize(nullptr) != CKR_OK)
        return FailBinding(ctx, kMsgCannotInitModule);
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
