/*
 * Checks FindSingleToken, which picks the one slot holding a token and returns its serial, and
 * ReadTokenCertificate, which opens a session on that slot and returns the certificate's bytes.
 * Most tests run against the emulator, whose state file is read again at each slot-list call, so a
 * test can change what is inserted between two searches without binding again. A search sets the
 * context's slot only when one token is found, leaves it alone when there is none or several, and
 * sets it to kNoSlot when the token cannot be read. Two small fakes stand in for a module where no
 * state file can produce the behaviour: a slot count that changes between calls, and attribute
 * lengths that are reported wrongly.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "token/module_binding.h"
#include "token/token_discovery.h"

namespace {

using lumora_test::EmulatorTest;

// All bits set, the value a search leaves in m_slotId when the token's information could not be
// read.
constexpr CK_SLOT_ID kNoSlot = ~CK_SLOT_ID{0};

bool Contains(const std::vector<std::string>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Certificate-like bytes of a given size, zero bytes included.
std::string Blob(std::size_t size)
{
    std::string b(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        b[i] = static_cast<char>((i * 7) % 251);
    return b;
}

class TokenDiscovery : public EmulatorTest
{
protected:
    std::string Find()
    {
        // Binding also writes to the log, so it is cleared first to leave only this search's
        // calls.
        ClearCallLog();
        return FindSingleToken(m_ctx, m_message);
    }
    unsigned m_message = 0;
};

TEST_F(TokenDiscovery, NoTokenAsksForOne)
{
    // A state with only a comment has no slots at all.
    WriteState("# nothing inserted\n");
    Bind();
    m_ctx.m_slotId = 5;
    EXPECT_EQ(Find(), "");
    EXPECT_EQ(m_message, kMsgInsertToken);
    EXPECT_EQ(m_ctx.m_slotId, 5u);
    // With no slot holding a token, token information is never asked for.
    EXPECT_FALSE(Contains(CallNames(), "C_GetTokenInfo"));
}

TEST_F(TokenDiscovery, EmptyReadersAreNotTokens)
{
    const struct
    {
        const char* name;
        const char* state;
        std::string serial;
        unsigned message;
        CK_SLOT_ID slot; // where the context points afterwards
    } cases[] = {
        {"one token among empty slots",
         "[slot 0]\nempty = true\n[slot 4]\nserial = ONLY\n[slot 9]\nempty = true\n",
         "ONLY            ", 0, 4},
        {"only empty slots", "[slot 0]\nempty = true\n[slot 1]\nempty = true\n", "",
         kMsgInsertToken, 5},
    };
    // Binding needs some state to start; each case then rewrites it before its own search.
    WriteState(cases[0].state);
    Bind();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read anew at the slot list.
        WriteState(c.state);
        m_ctx.m_slotId = 5;
        EXPECT_EQ(Find(), c.serial);
        EXPECT_EQ(m_message, c.message);
        EXPECT_EQ(m_ctx.m_slotId, c.slot);
        // No empty slot was ever asked about.
        for (const std::string& call : CallLog())
            EXPECT_NE(call, "C_GetTokenInfo 0xE0");
    }
}

TEST_F(TokenDiscovery, FailingSlotListAsksForAToken)
{
    // A failing slot list is answered as if no token were inserted, and the slot is left alone.
    WriteState("fail = C_GetSlotList 0x30\n[slot 0]\nserial = A\n");
    Bind();
    m_ctx.m_slotId = 5;
    EXPECT_EQ(Find(), "");
    EXPECT_EQ(m_message, kMsgInsertToken);
    EXPECT_EQ(m_ctx.m_slotId, 5u);
}

TEST_F(TokenDiscovery, TwoTokensAreRefusedUnread)
{
    WriteState("[slot 0]\nserial = A\n[slot 1]\nserial = B\n");
    Bind();
    m_ctx.m_slotId = 5;
    EXPECT_EQ(Find(), "");
    EXPECT_EQ(m_message, kMsgSeveralTokens);
    EXPECT_EQ(m_ctx.m_slotId, 5u);
    // The slot list alone shows two tokens, so no slot's information is read.
    EXPECT_EQ(CallNames(), std::vector<std::string>{"C_GetSlotList"});
}

struct SerialCase
{
    const char* name;
    const char* slotLines;
    std::string expected;
    unsigned message;
};

class TokenDiscoverySerial : public TokenDiscovery, public ::testing::WithParamInterface<SerialCase>
{
};

TEST_P(TokenDiscoverySerial, ReturnsTheSerialUpToItsFirstZero)
{
    WriteState(std::string("[slot 7]\n") + GetParam().slotLines + "\n");
    Bind();
    EXPECT_EQ(Find(), GetParam().expected);
    EXPECT_EQ(m_message, GetParam().message);
    // Only a search that succeeds moves the context to slot 7; the one failure here sets it to
    // kNoSlot.
    EXPECT_EQ(m_ctx.m_slotId, GetParam().message == 0 ? 7u : kNoSlot);
}

INSTANTIATE_TEST_SUITE_P(
    Serials, TokenDiscoverySerial,
    ::testing::Values(
        SerialCase{"EightCharactersKeepTheirBlanks", "serial = DEMO0001", "DEMO0001        ", 0},
        SerialCase{"SixteenCharacters", "serial = ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP", 0},
        SerialCase{"ZeroInside", "serial_hex = 4142004344", "AB", 0},
        SerialCase{"ZeroFirst", "serial_hex = 00414243", "", kMsgTokenNotRead}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TokenDiscovery, UnreadableTokenInformationClearsTheSlot)
{
    WriteState("fail = C_GetTokenInfo 0xE0\n[slot 3]\nserial = A\n");
    Bind();
    m_ctx.m_slotId = 5;
    EXPECT_EQ(Find(), "");
    EXPECT_EQ(m_message, kMsgTokenNotRead);
    // Unlike the no-token cases, a failed read of the token clears the slot rather than keeping
    // the old one.
    EXPECT_EQ(m_ctx.m_slotId, kNoSlot);
}

TEST_F(TokenDiscovery, TokenAddedBetweenTwoPressesIsSeen)
{
    WriteState("[slot 0]\nserial = A\n");
    Bind();
    EXPECT_EQ(Find(), "A               ");
    WriteState("[slot 0]\nserial = A\n[slot 1]\nserial = B\n");
    EXPECT_EQ(Find(), "");
    EXPECT_EQ(m_message, kMsgSeveralTokens);
    // The old state is written back with a failing slot list to show the failure is seen at once
    // and no earlier result is reused.
    WriteState("fail = C_GetSlotList 0x5\n[slot 0]\nserial = A\n");
    EXPECT_EQ(Find(), "");
    EXPECT_EQ(m_message, kMsgInsertToken);
}

// A module whose slot list changes between the two calls, as when a token is
// inserted at that moment; built here because no file edit can land in between.
struct ChangingSlotList
{
    static CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count)
    {
        // The first call, without a buffer, reports one slot; the second, with a buffer sized for
        // one, reports two and refuses.
        if (list == nullptr) {
            *count = 1;
            return CKR_OK;
        }
        *count = 2;
        return CKR_BUFFER_TOO_SMALL;
    }
    static CK_RV GetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR)
    {
        ADD_FAILURE() << "token information read after the count changed";
        return CKR_GENERAL_ERROR;
    }
};

TEST(TokenDiscoveryFake, ChangedCountReports112)
{
    CK_FUNCTION_LIST fake{};
    fake.C_GetSlotList = ChangingSlotList::GetSlotList;
    fake.C_GetTokenInfo = ChangingSlotList::GetTokenInfo;
    TokenContext ctx;
    // The fake is bound by hand; only the two functions set above may be called.
    ctx.m_pFunctionList = &fake;
    ctx.m_slotId = 5;
    unsigned message = 0;
    EXPECT_EQ(FindSingleToken(ctx, message), "");
    EXPECT_EQ(message, kMsgTokenNotRead);
    EXPECT_EQ(ctx.m_slotId, 5u);
    // Cleared before ctx is destroyed, so its release finds no function list pointing at this
    // stack-held fake.
    ctx.m_pFunctionList = nullptr;
}

class TokenCertificate : public TokenDiscovery
{
protected:
    void WriteToken(const std::string& certificate, const std::string& extra = "")
    {
        lumora_test::WriteFile(m_dir.File("cert.der"), certificate);
        // The extra lines, such as fail lines, go before the slot section; cert_file names a file
        // in the same folder as the state.
        WriteState(extra + "[slot 2]\nserial = CERT\ncert_file = cert.der\n");
        Bind();
        ASSERT_EQ(Find(), "CERT            ");
    }
};

TEST_F(TokenCertificate, SizesUpToTheLimitAreReturnedWhole)
{
    for (std::size_t size :
         {std::size_t{1}, std::size_t{2048}, std::size_t{2049}, kMaxCertificateBytes}) {
        SCOPED_TRACE(size);
        WriteToken(Blob(size));
        EXPECT_EQ(ReadTokenCertificate(m_ctx), Blob(size));
        EXPECT_NE(m_ctx.m_hSession, 0u);
        EXPECT_FALSE(Contains(CallNames(), "C_FindObjectsFinal"));
        // Each round binds again through WriteToken; the session is zeroed so the next read does
        // not try to close a handle from the module just released.
        ReleaseTokenModule(m_ctx);
        m_ctx.m_hSession = 0;
    }
}

TEST_F(TokenCertificate, LongerThanTheLimitIsNoCertificate)
{
    WriteToken(Blob(kMaxCertificateBytes + 1));
    // One byte over the limit gives an empty result rather than a cut-down certificate.
    EXPECT_EQ(ReadTokenCertificate(m_ctx), "");
    // The session stays open even when nothing is read.
    EXPECT_NE(m_ctx.m_hSession, 0u);
}

TEST_F(TokenCertificate, RealCertificateIsFoundByClassAndToken)
{
    const std::string der = lumora_test::MakeDerCertificate("Lumora token");
    WriteToken(der);
    EXPECT_EQ(ReadTokenCertificate(m_ctx), der);
    const std::vector<std::string> expected = {"C_OpenSession 0x0", "C_FindObjectsInit 0x0",
                                               "C_FindObjects 0x0", "C_GetAttributeValue 0x0",
                                               "C_GetAttributeValue 0x0"};
    std::vector<std::string> log = CallLog();
    ASSERT_GE(log.size(), expected.size());
    // The last five calls show the retrieval path: a session, a search, and two attribute reads,
    // the first for lengths and the second for the bytes.
    EXPECT_EQ(std::vector<std::string>(log.end() - 5, log.end()), expected);
}

TEST_F(TokenCertificate, TokenWithoutCertificateGivesNothing)
{
    WriteState("[slot 0]\nserial = EMPTY\n");
    Bind();
    ASSERT_EQ(Find(), "EMPTY           ");
    // A token with no cert_file has no certificate object, so the search finds nothing and the
    // result is empty.
    EXPECT_EQ(ReadTokenCertificate(m_ctx), "");
    EXPECT_NE(m_ctx.m_hSession, 0u);
}

TEST_F(TokenCertificate, RefusedCallsGiveNothing)
{
    // Each refusal sits at a different step of the retrieval, and each must give an empty result
    // while the session stays open.
    for (const char* fail : {"fail = C_FindObjects 0x5\n", "fail = C_FindObjectsInit 0x5\n",
                             "fail = C_GetAttributeValue 0x30 1\n"}) {
        SCOPED_TRACE(fail);
        WriteToken(Blob(100), fail);
        EXPECT_EQ(ReadTokenCertificate(m_ctx), "");
        EXPECT_NE(m_ctx.m_hSession, 0u);
        ReleaseTokenModule(m_ctx);
        m_ctx.m_hSession = 0;
    }
}

TEST_F(TokenCertificate, SecondRetrievalClosesTheFirstSession)
{
    WriteToken(Blob(300));
    ASSERT_EQ(ReadTokenCertificate(m_ctx), Blob(300));
    const CK_SESSION_HANDLE first = m_ctx.m_hSession;
    ClearCallLog();
    // The second retrieval must close the session left in the context before it opens a new one.
    ASSERT_EQ(ReadTokenCertificate(m_ctx), Blob(300));
    const CK_SESSION_HANDLE second = m_ctx.m_hSession;

    EXPECT_NE(second, 0u);
    EXPECT_NE(second, first);
    std::vector<std::string> log = CallLog();
    ASSERT_GE(log.size(), 2u);
    // The close is logged before the open, proving the order rather than only that both happened.
    EXPECT_EQ(log[0], "C_CloseSession 0x0");
    EXPECT_EQ(log[1], "C_OpenSession 0x0");
    // The first handle is gone from the module, the second still works.
    EXPECT_EQ(m_ctx.m_pFunctionList->C_CloseSession(first), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(m_ctx.m_pFunctionList->C_CloseSession(second), CKR_OK);
}

TEST_F(TokenCertificate, FailedOpeningLeavesNoSession)
{
    WriteToken(Blob(300));
    ASSERT_EQ(ReadTokenCertificate(m_ctx), Blob(300));
    const CK_SESSION_HANDLE first = m_ctx.m_hSession;
    // The state still names the same certificate, so the only change is that opening a session
    // fails.
    WriteState("fail = C_OpenSession 0xB1\n[slot 2]\nserial = CERT\ncert_file = cert.der\n");
    // The file change is picked up at the slot list, as the registration step does first.
    ASSERT_EQ(Find(), "CERT            ");
    EXPECT_EQ(ReadTokenCertificate(m_ctx), "");
    // A failed opening leaves the session at zero, not the handle that was just closed.
    EXPECT_EQ(m_ctx.m_hSession, 0u);
    EXPECT_EQ(m_ctx.m_pFunctionList->C_CloseSession(first), CKR_SESSION_HANDLE_INVALID);
}

// A module that misreports attribute lengths: nothing may be read or written
// beyond the buffers it was given, and nothing may throw.
struct LyingAttributes
{
    // Length reported for the label when asked without a buffer; every other attribute reports 4.
    static inline CK_ULONG s_labelLength = 0;
    // Length written back after the value buffer is filled, which may differ from the buffer's
    // real size.
    static inline CK_ULONG s_valueAfterFill = 0;

    static CK_RV OpenSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY,
                             CK_SESSION_HANDLE_PTR session)
    {
        *session = 1;
        return CKR_OK;
    }
    static CK_RV CloseSession(CK_SESSION_HANDLE) { return CKR_OK; }
    static CK_RV FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) { return CKR_OK; }
    static CK_RV FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR object, CK_ULONG,
                             CK_ULONG_PTR count)
    {
        *object = 1;
        *count = 1;
        return CKR_OK;
    }
    static CK_RV GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR attrs,
                                   CK_ULONG count)
    {
        for (CK_ULONG i = 0; i < count; ++i) {
            if (attrs[i].pValue == nullptr) {
                attrs[i].ulValueLen = attrs[i].type == CKA_LABEL ? s_labelLength : 4;
            } else if (attrs[i].type == CKA_VALUE) {
                // The buffer is filled for exactly the size the caller gave, with 0x30, which
                // reads back as '0'.
                std::fill_n(static_cast<CK_BYTE*>(attrs[i].pValue), attrs[i].ulValueLen, 0x30);
                attrs[i].ulValueLen = s_valueAfterFill;
            }
        }
        return CKR_OK;
    }
};

TEST(TokenCertificateFake, MisreportedLengthsGiveNothing)
{
    CK_FUNCTION_LIST fake{};
    fake.C_OpenSession = LyingAttributes::OpenSession;
    fake.C_CloseSession = LyingAttributes::CloseSession;
    fake.C_FindObjectsInit = LyingAttributes::FindObjectsInit;
    fake.C_FindObjects = LyingAttributes::FindObjects;
    fake.C_GetAttributeValue = LyingAttributes::GetAttributeValue;
    TokenContext ctx;
    ctx.m_pFunctionList = &fake;
    ctx.m_slotId = 0;

    // Honest module first, so the refusals below are the lengths' doing.
    LyingAttributes::s_labelLength = 4;
    LyingAttributes::s_valueAfterFill = 4;
    // Four bytes of 0x30 come back as "0000".
    EXPECT_EQ(ReadTokenCertificate(ctx), "0000");

    // The value buffer was sized from the reported 4, so a length of 5000 afterwards must be
    // rejected, not used.
    LyingAttributes::s_valueAfterFill = 5000; // more than it was given room for
    EXPECT_EQ(ReadTokenCertificate(ctx), "");

    LyingAttributes::s_valueAfterFill = 4;
    // CK_UNAVAILABLE_INFORMATION as the label's length must stop the read before any buffer is
    // sized from it.
    LyingAttributes::s_labelLength = CK_UNAVAILABLE_INFORMATION; // no buffer can be that big
    EXPECT_EQ(ReadTokenCertificate(ctx), "");
    // Cleared before ctx is destroyed, as in the other fake test.
    ctx.m_pFunctionList = nullptr;
}

} // namespace
