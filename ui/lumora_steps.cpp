// The two steps of the main window, run through the flow core with the window
// as their front end.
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
    CWaitCursor wait;
    CWindowFrontEnd front(*this, wait);
    const flow::Outcome outcome =
        step == flow::Step::Register ? m_steps.Register(front) : m_steps.Unlock(front);
    ShowOutcome(outcome);
}

void CLumoraDlg::ShowOutcome(const flow::Outcome& outcome)
{
    flow::SentenceSettings settings;
    settings.host = current_service_config().host;
    settings.traceFile = trace_file_path();
    settings.settingsFile = m_steps.SettingsFile();
    const flow::Sentence sentence = flow::Describe(outcome, settings);
    QString text = ui::UiText(sentence.happened);
    const QString next = ui::UiText(sentence.next);
    if (!next.isEmpty())
        text += u' ' + next;
    SetStatusText(text);
}
