// What can be told about the inserted tokens without changing any of them.
#pragma once

#include <string>
#include <vector>

#include "token/token_context.h"

struct TokenStatus
{
    CK_SLOT_ID slot = 0;
    CK_RV infoResult = CKR_OK; // C_GetTokenInfo; the fields below are empty unless CKR_OK
    std::string serial;        // 16 bytes, blank padding kept
    std::string label;         // trailing blanks dropped
    CK_FLAGS flags = 0;
    std::string certificate; // DER of the first certificate object; empty when none or unreadable

    bool PinLocked() const { return (flags & CKF_USER_PIN_LOCKED) != 0; }
    bool PinFinalTry() const { return (flags & CKF_USER_PIN_FINAL_TRY) != 0; }
    bool PinCountLow() const { return (flags & CKF_USER_PIN_COUNT_LOW) != 0; }
};

// Lists the slots with a token and reads each token's information and
// certificate. Returns the result of C_GetSlotList. Leaves no session open and
// ctx.m_slotId as it found it.
CK_RV ReadTokenStatus(TokenContext& ctx, std::vector<TokenStatus>& tokens);
