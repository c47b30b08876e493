// The unlock service failing under the two steps: gone, frozen, killed, silent,
// slow, or answering more than a reply may hold. The tool shows the failure,
// stays usable, and the next press works once the service is back.
#include <memory>

#include <QElapsedTimer>

#include "fault_support.h"
#include "res/resource.h"

namespace workflow {
namespace {

// The time limit the tests give the tool; 30 s (the demo's) would not pass kBoundMs.
constexpr int kTimeoutSeconds = 2;
// Connect, handshake, write and read are each bounded; far more than their sum
// is left for a slow machine.
constexpr qint64 kBoundMs = 15000;

enum class Fault {
    Stopped,      // the service has ended
    Frozen,       // SIGSTOP: the system accepts the connection, nobody answers
    FrozenKilled, // frozen, then SIGKILL in its place and a restart on the same database
    Silent,       // reads the request and never answers
    Trickling,    // answers a byte at a time, far slower than the time limit
    Dropped,      // reads the request and drops the connection
    Oversized,    // answers 2048 bytes before the line feed
};

struct ServiceFaultRow
{
    const char* name;
    Fault fault;
    const char* reply;  // the unlock step's text in the reply field
    const char* status; // how the status line begins after the failure
};

void PrintTo(const ServiceFaultRow& row, std::ostream* out)
{
    *out << row.name;
}

class GuiServiceFaults : public WorkflowTest
{
protected:
    void SetUp() override
    {
        WorkflowTest::SetUp();
        if (!HasFatalFailure())
            faults::SetTimeoutSeconds(m_settingsFile, kTimeoutSeconds);
    }

    // Stops the reference service and puts a scripted one in its place.
    void ReplaceService(reply_mode mode, const std::string& reply)
    {
        m_service.Stop();
        m_scripted = std::make_unique<tls_test_server>();
        ASSERT_TRUE(faults::StartScriptedService(*m_scripted, m_service.Demo(), mode, reply));
    }

    // The reference service again, on the database it had.
    void RestoreService()
    {
        m_scripted.reset();
        std::string error;
        ASSERT_TRUE(m_service.Restart(error)) << error;
    }

    std::unique_ptr<tls_test_server> m_scripted;
};

class GuiUnlockServiceFaults : public GuiServiceFaults,
                               public ::testing::WithParamInterface<ServiceFaultRow>
{
};

TEST_P(GuiUnlockServiceFaults, FailureShownThenTheNextPressUnlocks)
{
    const ServiceFaultRow& row = GetParam();
    MakeToken();
    QString failed, failedStatus, unlocked;
    qint64 elapsedMs = 0;
    int pinShowsOnFailure = -1;
    std::size_t press = 0, nextPress = 0, boxesBefore = 0;
    CK_SESSION_HANDLE sessionAfterFailure = 0;

    RunWindow([&](CLumoraDlg& dialog) {
        Press(dialog, res::IDC_REGISTER);
        ASSERT_TRUE(Text(dialog, res::IDC_REPLY).endsWith("Cert Transmit Success"));
        TypeServiceCode(dialog, QString::fromStdString(m_service.CodeFor(kSerial)));

        switch (row.fault) {
        case Fault::Stopped:
            m_service.Stop();
            break;
        case Fault::Frozen:
        case Fault::FrozenKilled:
            m_service.Pause();
            break;
        case Fault::Silent:
            ReplaceService(reply_mode::never_reply, {});
            break;
        case Fault::Trickling:
            ReplaceService(reply_mode::trickle, R"({"errorcode":"0","recode":"4","sopin":")" +
                                                    std::string(60, 'A') + "\"}\n");
            break;
        case Fault::Dropped:
            ReplaceService(reply_mode::drop_after_request, {});
            break;
        case Fault::Oversized:
            ReplaceService(reply_mode::reply, faults::PaddedRegistrationReply(2048));
            break;
        }
        ASSERT_FALSE(HasFatalFailure());

        press = m_token->Mark();
        boxesBefore = m_boxes.m_entries.size();
        {
            PinAnswerer pin(QStringLiteral("never-asked"));
            QElapsedTimer clock;
            clock.start();
            Press(dialog, res::IDC_UNLOCK);
            elapsedMs = clock.elapsed();
            pinShowsOnFailure = pin.m_shows;
        }
        failed = Text(dialog, res::IDC_REPLY);
        failedStatus = dialog.StatusText();
        sessionAfterFailure = dialog.m_hSession;

        switch (row.fault) {
        case Fault::Stopped: {
            std::string error;
            ASSERT_TRUE(m_service.Restart(error)) << error;
            break;
        }
        case Fault::Frozen:
            m_service.Resume();
            break;
        case Fault::FrozenKilled: {
            m_service.Kill();
            std::string error;
            ASSERT_TRUE(m_service.Restart(error)) << error;
            break;
        }
        default:
            RestoreService();
            break;
        }
        ASSERT_FALSE(HasFatalFailure());

        // The same code: the failed press never reached the service, or left it unused.
        nextPress = m_token->Mark();
        PinAnswerer pin(QStringLiteral("after-the-fault"));
        Press(dialog, res::IDC_UNLOCK);
        unlocked = Text(dialog, res::IDC_REPLY);
    });

    EXPECT_EQ(failed, QString::fromUtf8(row.reply));
    EXPECT_TRUE(failedStatus.startsWith(QString::fromUtf8(row.status)))
        << failedStatus.toStdString();
    EXPECT_LT(elapsedMs, kBoundMs);
    EXPECT_EQ(pinShowsOnFailure, 0);
    EXPECT_NE(sessionAfterFailure, 0u) << "the session stays for the next press";
    EXPECT_EQ(m_token->Count("X_Begin", press, nextPress), 1);
    EXPECT_EQ(m_token->Count("X_End", press, nextPress), 1);
    EXPECT_EQ(m_token->Count("X_TransmitApdu", press, nextPress), 0);

    EXPECT_EQ(unlocked, "Unlock Success");
    EXPECT_EQ(BoxIds(boxesBefore), std::vector<unsigned>{119}) << "no box for the failure itself";
    EXPECT_EQ(m_token->Count("C_OpenSession", nextPress), 0);
    EXPECT_EQ(m_token->StateValue("user_pin_sha256"), pin_sha256_hex("after-the-fault"));
    EXPECT_EQ(m_service.StatusReports(kSerial),
              (std::vector<std::pair<std::string, std::string>>{{"0", "1"}}));
}

const ServiceFaultRow kServiceFaults[] = {
    {"Stopped", Fault::Stopped, "Fail, Error Code :13",
     "The unlock service at localhost cannot be reached."},
    {"Frozen", Fault::Frozen, "Fail, Error Code :8", "The unlock service did not answer in time."},
    {"FrozenThenKilled", Fault::FrozenKilled, "Fail, Error Code :8",
     "The unlock service did not answer in time."},
    {"Silent", Fault::Silent, "Fail, Error Code :-1", "The unlock service did not answer in time."},
    // What came in time is no whole reply.
    {"Trickling", Fault::Trickling, "Fail, Error Code :20",
     "The unlock service did not answer in time."},
    {"Dropped", Fault::Dropped, "Fail, Error Code :-1",
     "The connection to the unlock service broke off."},
    {"Oversized", Fault::Oversized, "Fail, Error Code :20",
     "The unlock service's reply could not be understood."},
};

INSTANTIATE_TEST_SUITE_P(GuiFaults, GuiUnlockServiceFaults, ::testing::ValuesIn(kServiceFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GuiServiceFaults, RegistrationReplyMustFitItsBuffer)
{
    MakeToken();
    // Sizes before the line feed; the reply buffer holds 2048 bytes with the
    // zero that ends the text.
    const std::pair<std::size_t, const char*> sizes[] = {
        {2047, nullptr}, {2048, "Fail, Error Code  :20"}, {10000, "Fail, Error Code  :20"}};
    std::vector<QString> replies;
    QString afterwards;

    RunWindow([&](CLumoraDlg& dialog) {
        for (const auto& [size, text] : sizes) {
            ReplaceService(reply_mode::reply, faults::PaddedRegistrationReply(size));
            ASSERT_FALSE(HasFatalFailure());
            Press(dialog, res::IDC_REGISTER);
            replies.push_back(Text(dialog, res::IDC_REPLY));
            RestoreService();
            ASSERT_FALSE(HasFatalFailure());
        }
        dialog.SetDlgItemText(res::IDC_REPLY, QString());
        Press(dialog, res::IDC_REGISTER);
        afterwards = Text(dialog, res::IDC_REPLY);
    });

    ASSERT_EQ(replies.size(), std::size(sizes));
    for (std::size_t i = 0; i < replies.size(); ++i) {
        if (sizes[i].second != nullptr) {
            EXPECT_EQ(replies[i], QString::fromUtf8(sizes[i].second)) << sizes[i].first;
        } else {
            EXPECT_TRUE(replies[i].endsWith("Cert Transmit Success")) << sizes[i].first;
        }
    }
    EXPECT_TRUE(afterwards.endsWith("Cert Transmit Success"));
    EXPECT_TRUE(m_boxes.m_entries.empty());
    EXPECT_EQ(m_service.Registrations(kSerial), 1);
}

} // namespace
} // namespace workflow
