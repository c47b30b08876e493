// The two steps of the main window: each runs through the flow core on a
// thread of its own, with the window as its front end, so the window keeps
// painting and answering while the token or the network is slow.
#include <QApplication>
#include <QKeyEvent>
#include <QThread>

#include "service/settings.h"
#include "trace/trace.h"
#include "ui/lumora_dlg.h"
#include "ui/ui_text.h"
#include "ui/wait_cursor.h"
#include "ui/window_front_end.h"

void CLumoraDlg::OnBnClickedRegister()
{
    RunStep(flow::Step::Register);
}

void CLumoraDlg::OnBnClickedUnlock()
{
    RunStep(flow::Step::Unlock);
}

void CLumoraDlg::RunStep(flow::Step step)
{
    if (m_stepRunning)
        return;
    m_stepRunning = true;
    m_focusBeforeStep = focusWidget();
    EnableStepInput(false);
    m_wait = std::make_unique<CWaitCursor>();
    m_front = std::make_unique<CWindowFrontEnd>(*this, *m_wait);
    m_worker = std::thread([this, step] {
        const flow::Outcome outcome =
            step == flow::Step::Register ? m_steps.Register(*m_front) : m_steps.Unlock(*m_front);
        // Queued behind every call the step made, so it is handled after them.
        QMetaObject::invokeMethod(
            this, [this, outcome] { OnStepEnded(outcome); }, Qt::QueuedConnection);
    });
}

void CLumoraDlg::OnStepEnded(const flow::Outcome& outcome)
{
    // The step has returned; only the thread's own end is left.
    m_worker.join();
    m_front.reset();
    m_wait.reset();
    m_stepRunning = false;
    EnableStepInput(true);
    if (m_focusBeforeStep != nullptr && m_focusBeforeStep->isEnabled())
        m_focusBeforeStep->setFocus();
    ShowOutcome(outcome);
    emit StepEnded();
    if (m_endAfterStep) {
        const int result = *m_endAfterStep;
        m_endAfterStep.reset();
        EndDialog(result);
    }
}

void CLumoraDlg::EnableStepInput(bool enable)
{
    for (int id : {res::IDC_REGISTER, res::IDC_UNLOCK, res::IDC_SERVICE_CODE}) {
        if (QWidget* control = GetDlgItem(id))
            control->setEnabled(enable);
    }
}

void CLumoraDlg::CancelStep()
{
    if (m_stepRunning)
        flow::CancelStep();
}

void CLumoraDlg::done(int result)
{
    if (!m_stepRunning) {
        CDialog::done(result);
        return;
    }
    // The window closes once the step has ended; it ends at once without its wait.
    m_endAfterStep = result;
    flow::CancelStep();
}

void CLumoraDlg::keyPressEvent(QKeyEvent* event)
{
    if (m_stepRunning && event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        flow::CancelStep();
        event->accept();
        return;
    }
    CDialog::keyPressEvent(event);
}

void CLumoraDlg::WaitForStep()
{
    if (!m_stepRunning)
        return;
    flow::CancelStep();
    // The step may be waiting for this thread; serve it until the step is over.
    while (m_stepRunning)
        QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
}

void CLumoraDlg::ShowOutcome(const flow::Outcome& outcome)
{
    flow::SentenceSettings settings;
    settings.host = current_service_config().host;
    settings.traceFile = trace_file_path();
    settings.settingsFile = m_steps.SettingsFile();
    settings.serviceErrors = m_serviceErrors;
    const flow::Sentence sentence = flow::Describe(outcome, settings);
    QString text = ui::UiText(sentence.happened);
    const QString next = ui::UiText(sentence.next);
    if (!next.isEmpty())
        text += u' ' + next;
    SetStatusText(text);
}
