// A frozen unlock service under the unlock step: the window keeps painting and
// counting, takes no second press, and gives the wait up at once when asked.
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "fault_support.h"
#include "res/resource.h"

namespace workflow {
namespace {

// Long enough that only a cancel can end the wait within a test.
constexpr int kTimeoutSeconds = 30;
// Escape has to end the wait well before this (a sanitizer build on a busy machine).
constexpr qint64 kCancelMs = 1000;
// The largest pause of a 10 ms timer on the window's thread during the wait.
constexpr qint64 kLargestGapMs = 250;

// The largest gap between two ticks of a 10 ms timer, from Start() on.
class TickGap
{
public:
    TickGap()
    {
        QObject::connect(&m_timer, &QTimer::timeout,
                         [this] { m_largest = std::max(m_largest, m_clock.restart()); });
    }
    void Start()
    {
        m_clock.start();
        m_timer.start(10);
    }
    qint64 Largest() const { return m_largest; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_largest = 0;
};

// Paint events of one widget.
class PaintCounter : public QObject
{
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int m_paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        m_paints += event->type() == QEvent::Paint ? 1 : 0;
        return false;
    }
};

class GuiFrozenService : public WorkflowTest
{
protected:
    void SetUp() override
    {
        WorkflowTest::SetUp();
        if (!HasFatalFailure())
            faults::SetTimeoutSeconds(m_settingsFile, kTimeoutSeconds);
    }

    void TearDown() override
    {
        if (m_paused)
            m_service.Resume();
        WorkflowTest::TearDown();
    }

    // Registers, types the code, freezes the service and presses Unlock; returns
    // once the status line has counted two seconds of the wait.
    void StartFrozenUnlock(CLumoraDlg& dialog)
    {
        Press(dialog, res::IDC_REGISTER);
        TypeServiceCode(dialog, QString::fromStdString(m_service.CodeFor(kSerial)));
        m_service.Pause();
        m_paused = true;
        m_press = m_token->Mark();
        Click(dialog, res::IDC_UNLOCK);
        ASSERT_TRUE(dialog.StepRunning());
        EXPECT_TRUE(guitest::WaitFor([&] { return dialog.StatusText().endsWith(" 2 s"); }, 15000))
            << dialog.StatusText().toStdString();
    }

    bool m_paused = false;
    std::size_t m_press = 0;
};

TEST_F(GuiFrozenService, WindowStaysLiveAndEscapeEndsTheWaitAtOnce)
{
    MakeToken();
    TickGap gap;
    int paints = 0;
    bool inputsDisabled = false, stillShown = false;
    qint64 cancelMs = -1;
    QString waiting, status, reply;

    RunWindow([&](CLumoraDlg& dialog) {
        PaintCounter painted(dialog.GetDlgItem(res::IDC_STATUS));
        gap.Start();
        StartFrozenUnlock(dialog);
        ASSERT_FALSE(HasFatalFailure());
        waiting = dialog.StatusText();
        inputsDisabled = !dialog.GetDlgItem(res::IDC_UNLOCK)->isEnabled() &&
                         !dialog.GetDlgItem(res::IDC_REGISTER)->isEnabled() &&
                         !dialog.GetDlgItem(res::IDC_SERVICE_CODE)->isEnabled();
        // Neither a click nor a key on the button may come back as a second step.
        Click(dialog, res::IDC_UNLOCK);
        QTest::keyClick(dialog.GetDlgItem(res::IDC_UNLOCK), Qt::Key_Space);
        paints = painted.m_paints;

        QElapsedTimer clock;
        clock.start();
        QTest::keyClick(&dialog, Qt::Key_Escape);
        EXPECT_TRUE(guitest::WaitFor([&] { return !dialog.StepRunning(); }, 10000));
        cancelMs = clock.elapsed();
        stillShown = dialog.isVisible();
        status = dialog.StatusText();
        reply = Text(dialog, res::IDC_REPLY);
        QTest::qWait(200); // a replayed press would start here
    });

    EXPECT_TRUE(waiting.startsWith("Waiting for the unlock service's answer...") ||
                waiting.startsWith("Securing the connection..."))
        << waiting.toStdString();
    EXPECT_TRUE(inputsDisabled);
    EXPECT_GT(paints, 0) << "the status line was never repainted during the wait";
    EXPECT_LE(gap.Largest(), kLargestGapMs);
    EXPECT_LT(cancelMs, kCancelMs);
    EXPECT_TRUE(stillShown) << "Escape during a step must not close the window";
    EXPECT_TRUE(status.startsWith("Cancelled")) << status.toStdString();
    EXPECT_TRUE(reply.startsWith("Fail, Error Code :")) << reply.toStdString();
    EXPECT_TRUE(m_boxes.m_entries.empty());

    // One step, its bracket closed, nothing relayed.
    EXPECT_EQ(m_token->Count("X_Begin", m_press), 1);
    EXPECT_EQ(m_token->Count("X_GetChallenge", m_press), 1);
    EXPECT_EQ(m_token->Count("X_End", m_press), 1);
    EXPECT_EQ(m_token->Count("X_TransmitApdu", m_press), 0);
}

enum class CloseBy { CloseBox, Quit };

class GuiFrozenServiceClose : public GuiFrozenService, public ::testing::WithParamInterface<CloseBy>
{
};

TEST_P(GuiFrozenServiceClose, ClosingDuringTheWaitEndsTheStepThenTheWindow)
{
    MakeToken();
    QElapsedTimer clock;
    bool waitedForTheStep = false;
    const int result = RunWindowUntilEnded([&](CLumoraDlg& dialog) {
        StartFrozenUnlock(dialog);
        clock.start();
        if (GetParam() == CloseBy::CloseBox)
            dialog.close();
        else
            Click(dialog, res::IDC_QUIT);
        // The window goes only once the step has let the token go.
        waitedForTheStep = dialog.isVisible() && dialog.StepRunning();
    });
    const qint64 closeMs = clock.elapsed();

    EXPECT_EQ(result, GetParam() == CloseBy::CloseBox ? res::IDCANCEL : 0);
    EXPECT_TRUE(waitedForTheStep);
    EXPECT_LT(closeMs, kCancelMs);
    const std::vector<std::string> calls = m_token->Calls(m_press);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(m_token->Count("X_Begin", m_press), 1);
    EXPECT_EQ(m_token->Count("X_End", m_press), 1);
    EXPECT_EQ(m_token->Count("X_TransmitApdu", m_press), 0);
}

INSTANTIATE_TEST_SUITE_P(GuiFaults, GuiFrozenServiceClose,
                         ::testing::Values(CloseBy::CloseBox, CloseBy::Quit), [](const auto& info) {
                             return std::string(info.param == CloseBy::CloseBox ? "CloseBox"
                                                                                : "Quit");
                         });

} // namespace
} // namespace workflow
