/*
 * Lists every slot holding a token and, for each whose information reads, records serial, label
 * and flags, then borrows the context's slot to read its certificate and closes that session
 * afterward.
 */
#include "token/token_status.h"

#include <cstring>
#include <utility>

#include "token/token_discovery.h"

namespace {

std::string Field(const CK_UTF8CHAR* data, std::size_t size, bool trimBlanks)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    if (trimBlanks) {
        const std::size_t end = text.find_last_not_of(' ');
        // An all-blank field becomes empty: find_last_not_of gives npos and the whole text is
        // erased.
        text.erase(end == std::string::npos ? 0 : end + 1);
    }
    return text;
}

} // namespace

CK_RV ReadTokenStatus(TokenContext& ctx, std::vector<TokenStatus>& tokens)
{
    tokens.clear();
    CK_FUNCTION_LIST_PTR f = ctx.m_pFunctionList;

    CK_ULONG count = 0;
    if (const CK_RV rv = f->C_GetSlotList(CK_TRUE, nullptr, &count); rv != CKR_OK)
        return rv;
    std::vector<CK_SLOT_ID> slots(count);
    if (count != 0) {
        if (const CK_RV rv = f->C_GetSlotList(CK_TRUE, slots.data(), &count); rv != CKR_OK)
            return rv;
        // The second call may report fewer slots if a token was pulled out in between, so the list
        // is cut to what was written.
        slots.resize(count);
    }

    const CK_SLOT_ID savedSlot = ctx.m_slotId;
    for (CK_SLOT_ID slot : slots) {
        TokenStatus token;
        token.slot = slot;
        CK_TOKEN_INFO info{};
        token.infoResult = f->C_GetTokenInfo(slot, &info);
        if (token.infoResult == CKR_OK) {
            token.serial = Field(info.serialNumber, sizeof info.serialNumber, false);
            token.label = Field(info.label, sizeof info.label, true);
            token.flags = info.flags;
            // ReadTokenCertificate opens its session on ctx.m_slotId, so the slot is set first and
            // restored after the loop.
            ctx.m_slotId = slot;
            token.certificate = ReadTokenCertificate(ctx);
            // Only looked at: the session has done its job whether or not it closes.
            if (ctx.m_hSession != 0)
                (void)f->C_CloseSession(ctx.m_hSession);
            ctx.m_hSession = 0;
        }
        tokens.push_back(std::move(token));
    }
    ctx.m_slotId = savedSlot;
    return CKR_OK;
}
