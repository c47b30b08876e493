// A deliberately broken token module; which way it is broken is chosen when it
// is built (FIXTURE_NO_AUX, FIXTURE_NO_LIST, FIXTURE_NULL_LIST).
#include "token/cryptoki.h"

#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

CK_RV Initialize(CK_VOID_PTR)
{
    return CKR_OK;
}

CK_FUNCTION_LIST g_functions = [] {
    CK_FUNCTION_LIST f{};
    f.version = {2, 40};
    f.C_Initialize = Initialize;
    return f;
}();

} // namespace

#ifndef FIXTURE_NO_LIST
FIXTURE_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppList)
{
#ifdef FIXTURE_NULL_LIST
    // Claims success but hands back nothing.
    *ppList = nullptr;
#else
    *ppList = &g_functions;
#endif
    return CKR_OK;
}
#endif

#ifndef FIXTURE_NO_AUX
FIXTURE_EXPORT CK_RV X_GetAuxFunctionList(CK_AUX_FUNCTION_LIST_PTR_PTR ppList)
{
    static CK_AUX_FUNCTION_LIST aux{};
    *ppList = &aux;
    return CKR_OK;
}
#endif
