// The token context the main window owns: the bound module, its two tables,
// the slot found last and the open session.
#pragma once

#include "token/cryptoki.h"

// Unloads the module when the context dies, so no exit path leaks it.
struct TokenContext
{
    TokenContext() = default;
    TokenContext(const TokenContext&) = delete;
    TokenContext& operator=(const TokenContext&) = delete;
    ~TokenContext();

    void* m_hModule = nullptr;                      // dlopen handle
    CK_FUNCTION_LIST_PTR m_pFunctionList = nullptr; // owned by the module
    CK_AUX_FUNCTION_LIST_PTR m_pAuxList = nullptr;  // owned by the module
    CK_SLOT_ID m_slotId = ~CK_SLOT_ID{0};           // all bits set: none found
    CK_SESSION_HANDLE m_hSession = 0;               // 0: no session open
};
