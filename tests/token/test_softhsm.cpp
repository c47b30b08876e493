#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "support.h"
#include "token/module_binding.h"
#include "token/token_discovery.h"
#include "token/token_status.h"

namespace {

constexpr char kSoPin[] = "so-pin-4711";
constexpr char kUserPin[] = "user-1234";

std::string Padded(const std::string& text, std::size_t size)
{
    std::string s = text;
    s.resize(size, ' ');
    return s;
}

CK_UTF8CHAR_PTR Bytes(const char* text)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(text));
}

// A real third-party Cryptoki module with a token store of the test's own.
class SoftHsm : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(LUMORA_SOFTHSM_MODULE))
            GTEST_SKIP() << LUMORA_SOFTHSM_MODULE << " is not installed";
        std::filesystem::create_directory(m_dir.File("tokens"));
        lumora_test::WriteFile(m_dir.File("softhsm2.conf"),
                               "directories.tokendir = " + m_dir.File("tokens") +
                                   "\nobjectstore.backend = file\nlog.level = ERROR\n");
        ::setenv("SOFTHSM2_CONF", m_dir.File("softhsm2.conf").c_str(), 1);

        // It has no auxiliary table, so the binding refuses it ...
        TokenContext refused;
        ASSERT_EQ(BindTokenModule(refused, LUMORA_SOFTHSM_MODULE), kMsgModuleBroken);

        // ... and the test binds its standard table by hand.
        m_ctx.m_hModule = dlopen(LUMORA_SOFTHSM_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_ctx.m_hModule, nullptr);
        auto get =
            reinterpret_cast<CK_C_GetFunctionList>(dlsym(m_ctx.m_hModule, "C_GetFunctionList"));
        ASSERT_NE(get, nullptr);
        ASSERT_EQ(get(&m_ctx.m_pFunctionList), CKR_OK);
        ASSERT_EQ(m_ctx.m_pFunctionList->C_Initialize(nullptr), CKR_OK);
        m_initialised = true;
    }

    void TearDown() override
    {
        // The tool never finalises; the test does, so the module's store is closed cleanly.
        if (m_initialised) {
            EXPECT_EQ(m_ctx.m_pFunctionList->C_Finalize(nullptr), CKR_OK);
        }
        ReleaseTokenModule(m_ctx);
        ::unsetenv("SOFTHSM2_CONF");
    }

    std::vector<CK_SLOT_ID> Slots(CK_BBOOL tokenPresent)
    {
        CK_ULONG n = 0;
        EXPECT_EQ(m_ctx.m_pFunctionList->C_GetSlotList(tokenPresent, nullptr, &n), CKR_OK);
        std::vector<CK_SLOT_ID> slots(n);
        EXPECT_EQ(m_ctx.m_pFunctionList->C_GetSlotList(tokenPresent, slots.data(), &n), CKR_OK);
        slots.resize(n);
        return slots;
    }

    CK_TOKEN_INFO TokenInfo(CK_SLOT_ID slot)
    {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(m_ctx.m_pFunctionList->C_GetTokenInfo(slot, &info), CKR_OK);
        return info;
    }

    // Initialises a token with a user PIN and, if given, a certificate object;
    // returns the token's slot.
    CK_SLOT_ID MakeToken(const std::string& certificate)
    {
        CK_FUNCTION_LIST_PTR f = m_ctx.m_pFunctionList;
        const std::vector<CK_SLOT_ID> before = Slots(CK_FALSE);
        EXPECT_EQ(before.size(), 1u);
        const std::string label = Padded("Lumora SoftHSM", 32);
        EXPECT_EQ(
            f->C_InitToken(before.at(0), Bytes(kSoPin), std::strlen(kSoPin), Bytes(label.c_str())),
            CKR_OK);

        CK_SLOT_ID slot = ~CK_SLOT_ID{0};
        for (CK_SLOT_ID s : Slots(CK_TRUE)) {
            if (TokenInfo(s).flags & CKF_TOKEN_INITIALIZED)
                slot = s;
        }
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(
            f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
            CKR_OK);
        EXPECT_EQ(f->C_Login(session, CKU_SO, Bytes(kSoPin), std::strlen(kSoPin)), CKR_OK);
        EXPECT_EQ(f->C_InitPIN(session, Bytes(kUserPin), std::strlen(kUserPin)), CKR_OK);
        EXPECT_EQ(f->C_Logout(session), CKR_OK);
        EXPECT_EQ(f->C_Login(session, CKU_USER, Bytes(kUserPin), std::strlen(kUserPin)), CKR_OK);
        if (!certificate.empty()) {
            CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
            CK_CERTIFICATE_TYPE certType = CKC_X_509;
            CK_BBOOL yes = CK_TRUE;
            CK_BBOOL no = CK_FALSE;
            char certLabel[] = "Lumora certificate";
            unsigned char id[] = {0x4c, 0x01};
            std::string subject = SubjectOf(certificate);
            std::string value = certificate;
            CK_ATTRIBUTE tmpl[] = {
                {CKA_CLASS, &certClass, sizeof certClass},
                {CKA_CERTIFICATE_TYPE, &certType, sizeof certType},
                {CKA_TOKEN, &yes, sizeof yes},
                {CKA_PRIVATE, &no, sizeof no},
                {CKA_LABEL, certLabel, sizeof certLabel - 1},
                {CKA_SUBJECT, subject.data(), subject.size()},
                {CKA_ID, id, sizeof id},
                {CKA_VALUE, value.data(), value.size()},
            };
            CK_OBJECT_HANDLE object = 0;
            EXPECT_EQ(f->C_CreateObject(session, tmpl, sizeof tmpl / sizeof tmpl[0], &object),
                      CKR_OK);
        }
        EXPECT_EQ(f->C_CloseSession(session), CKR_OK);
        return slot;
    }

    static std::string SubjectOf(const std::string& der)
    {
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        unsigned char* out = nullptr;
        int n = cert != nullptr ? i2d_X509_NAME(X509_get_subject_name(cert), &out) : -1;
        std::string subject = n > 0 ? std::string(reinterpret_cast<char*>(out), n) : "";
        OPENSSL_free(out);
        X509_free(cert);
        return subject;
    }

    lumora_test::TempDir m_dir;
    TokenContext m_ctx;
    bool m_initialised = false;
};

TEST_F(SoftHsm, FreshStoreOffersOneBlankToken)
{
    // A fresh store holds one slot with an uninitialised token, whose serial
    // number is all blanks: a misplaced serialNumber field would read the
    // model or manufacturer instead.
    const std::vector<CK_SLOT_ID> slots = Slots(CK_TRUE);
    ASSERT_EQ(slots.size(), 1u);
    unsigned message = 99;
    EXPECT_EQ(FindSingleToken(m_ctx, message), std::string(16, ' '));
    EXPECT_EQ(message, 0u);
    EXPECT_EQ(m_ctx.m_slotId, slots[0]);
}

TEST_F(SoftHsm, InitialisedTokenComesWithAFreeSlot)
{
    // Once a token is initialised the module adds a slot for the next one, so
    // two tokens are present and the tool refuses to choose.
    MakeToken("");
    ASSERT_EQ(Slots(CK_TRUE).size(), 2u);
    m_ctx.m_slotId = 77;
    unsigned message = 0;
    EXPECT_EQ(FindSingleToken(m_ctx, message), "");
    EXPECT_EQ(message, kMsgSeveralTokens);
    EXPECT_EQ(m_ctx.m_slotId, 77u);
}

TEST_F(SoftHsm, CertificateIsReadThroughTheStandardLayout)
{
    const std::string der = lumora_test::MakeDerCertificate("Lumora SoftHSM token");
    m_ctx.m_slotId = MakeToken(der);
    const std::string serial(reinterpret_cast<const char*>(TokenInfo(m_ctx.m_slotId).serialNumber),
                             16);
    ASSERT_NE(serial, std::string(16, ' '));

    EXPECT_EQ(ReadTokenCertificate(m_ctx), der);
    const CK_SESSION_HANDLE first = m_ctx.m_hSession;
    CK_SESSION_INFO info{};
    ASSERT_EQ(m_ctx.m_pFunctionList->C_GetSessionInfo(first, &info), CKR_OK);
    EXPECT_EQ(info.slotID, m_ctx.m_slotId);
    EXPECT_NE(info.flags & CKF_RW_SESSION, 0u);

    // A second retrieval replaces the session and closes the first one.
    EXPECT_EQ(ReadTokenCertificate(m_ctx), der);
    EXPECT_NE(m_ctx.m_hSession, first);
    EXPECT_EQ(m_ctx.m_pFunctionList->C_GetSessionInfo(first, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(m_ctx.m_pFunctionList->C_GetSessionInfo(m_ctx.m_hSession, &info), CKR_OK);
}

TEST_F(SoftHsm, TokenWithoutCertificateGivesNothing)
{
    m_ctx.m_slotId = MakeToken("");
    EXPECT_EQ(ReadTokenCertificate(m_ctx), "");
    EXPECT_NE(m_ctx.m_hSession, 0u);
}

TEST_F(SoftHsm, StatusReadsEveryTokenThroughTheStandardCalls)
{
    // Without the unlock entries the module still binds for a look (once the
    // fixture's own initialisation is undone; the handle is shared).
    ASSERT_EQ(m_ctx.m_pFunctionList->C_Finalize(nullptr), CKR_OK);
    TokenContext looked;
    std::string reason;
    ASSERT_EQ(BindTokenModule(looked, LUMORA_SOFTHSM_MODULE, reason, false), 0u) << reason;
    EXPECT_NE(looked.m_pFunctionList, nullptr);
    EXPECT_EQ(looked.m_pAuxList, nullptr);
    ReleaseTokenModule(looked);

    const std::string der = lumora_test::MakeDerCertificate("Lumora SoftHSM token");
    const CK_SLOT_ID slot = MakeToken(der);
    // One wrong PIN: the module itself says the count is low.
    CK_FUNCTION_LIST_PTR f = m_ctx.m_pFunctionList;
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    EXPECT_EQ(f->C_Login(session, CKU_USER, Bytes("wrong-pin"), 9), CKR_PIN_INCORRECT);
    ASSERT_EQ(f->C_CloseSession(session), CKR_OK);

    m_ctx.m_slotId = 77;
    std::vector<TokenStatus> tokens;
    ASSERT_EQ(ReadTokenStatus(m_ctx, tokens), CKR_OK);
    // The initialised token and the free slot the module adds beside it.
    ASSERT_EQ(tokens.size(), 2u);
    const TokenStatus* made = nullptr;
    for (const TokenStatus& token : tokens) {
        EXPECT_EQ(token.infoResult, CKR_OK);
        if (token.slot == slot)
            made = &token;
    }
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->serial,
              std::string(reinterpret_cast<const char*>(TokenInfo(slot).serialNumber), 16));
    EXPECT_EQ(made->label, "Lumora SoftHSM");
    EXPECT_EQ(made->certificate, der);
    EXPECT_FALSE(made->PinLocked());
    EXPECT_TRUE(made->PinCountLow());
    // Nothing left behind: the slot as it was, no session open.
    EXPECT_EQ(m_ctx.m_slotId, 77u);
    EXPECT_EQ(m_ctx.m_hSession, 0u);
}

} // namespace
