#include "token/token_discovery.h"

#include <cstring>
#include <exception>
#include <vector>

std::string FindSingleToken(TokenContext& ctx, unsigned& messageId)
{
    CK_FUNCTION_LIST_PTR f = ctx.m_pFunctionList;
    messageId = 0;

    CK_ULONG count = 0;
    if (f->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0) {
        messageId = kMsgInsertToken;
        return {};
    }
    if (count > 1) {
        messageId = kMsgSeveralTokens;
        return {};
    }

    std::vector<CK_SLOT_ID> slots;
    try {
        slots.resize(count);
    } catch (const std::exception&) {
        messageId = kMsgNotEnoughMemory;
        return {};
    }

    // Only the count decides: a token pulled in between shows up as a changed count.
    CK_ULONG listed = count;
    (void)f->C_GetSlotList(CK_TRUE, slots.data(), &listed);
    if (listed != count) {
        messageId = kMsgTokenNotRead;
        return {};
    }

    // One byte more than serialNumber, so the text always ends in a zero.
    char serial[17] = {};
    for (CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info{};
        if (f->C_GetTokenInfo(slot, &info) != CKR_OK)
            continue;
        std::memset(serial, 0, sizeof serial);
        std::memcpy(serial, info.serialNumber, sizeof info.serialNumber);
        ctx.m_slotId = slot;
        if (serial[0] != 0)
            break;
    }

    if (serial[0] == 0) {
        messageId = kMsgTokenNotRead;
        ctx.m_slotId = ~CK_SLOT_ID{0};
        return {};
    }
    return std::string(serial);
}

std::string ReadTokenCertificate(TokenContext& ctx)
{
    CK_FUNCTION_LIST_PTR f = ctx.m_pFunctionList;

    // The session this one replaces would otherwise stay open in the module for good. Its result
    // does not matter: the handle is dropped either way.
    if (ctx.m_hSession != 0) {
        (void)f->C_CloseSession(ctx.m_hSession);
        ctx.m_hSession = 0;
    }

    CK_SESSION_HANDLE session = 0;
    if (f->C_OpenSession(ctx.m_slotId, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                         &session) != CKR_OK)
        return {};
    ctx.m_hSession = session;

    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_BBOOL onToken = CK_TRUE;
    CK_ATTRIBUTE search[] = {
        {CKA_CLASS, &certClass, sizeof certClass},
        {CKA_TOKEN, &onToken, sizeof onToken},
    };
    // A failed start shows up in C_FindObjects below.
    (void)f->C_FindObjectsInit(session, search, 2);

    CK_OBJECT_HANDLE object = 0;
    CK_ULONG found = 0;
    if (f->C_FindObjects(session, &object, 1, &found) != CKR_OK || found != 1)
        return {};

    // The other five are asked for too, so an object lacking one of them is refused.
    CK_ATTRIBUTE attrs[] = {
        {CKA_CLASS, nullptr, 0}, {CKA_CERTIFICATE_TYPE, nullptr, 0},
        {CKA_LABEL, nullptr, 0}, {CKA_SUBJECT, nullptr, 0},
        {CKA_ID, nullptr, 0},    {CKA_VALUE, nullptr, 0},
    };
    constexpr std::size_t kAttrCount = sizeof attrs / sizeof attrs[0];
    constexpr std::size_t kValue = kAttrCount - 1;
    if (f->C_GetAttributeValue(session, object, attrs, kAttrCount) != CKR_OK)
        return {};
    if (attrs[kValue].ulValueLen > kMaxCertificateBytes)
        return {};

    std::vector<CK_BYTE> buffers[kAttrCount];
    try {
        for (std::size_t i = 0; i < kAttrCount; ++i) {
            buffers[i].assign(attrs[i].ulValueLen, 0);
            attrs[i].pValue = buffers[i].data();
        }
    } catch (const std::exception&) {
        return {};
    }
    if (f->C_GetAttributeValue(session, object, attrs, kAttrCount) != CKR_OK)
        return {};

    // The module reports the length it wrote; never trust it past the buffer it was given.
    CK_ULONG valueLen = attrs[kValue].ulValueLen;
    if (valueLen > buffers[kValue].size())
        return {};
    return std::string(reinterpret_cast<const char*>(buffers[kValue].data()), valueLen);
}
