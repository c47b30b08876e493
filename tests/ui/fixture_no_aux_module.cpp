// A token module that binds its standard table but has no auxiliary table.
#include "token/cryptoki.h"

namespace {

CK_RV Initialize(CK_VOID_PTR)
{
    return CKR_OK;
}

CK_FUNCTION_LIST MakeFunctionList()
{
    CK_FUNCTION_LIST list{};
    list.version = {2, 40};
    list.C_Initialize = Initialize;
    return list;
}

CK_FUNCTION_LIST g_functionList = MakeFunctionList();

} // namespace

extern "C" __attribute__((visibility("default"))) CK_RV
C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    if (ppFunctionList == nullptr)
        return CKR_ARGUMENTS_BAD;
    *ppFunctionList = &g_functionList;
    return CKR_OK;
}
