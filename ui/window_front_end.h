// The main window as the front end of the two steps. Every call may come from
// the thread that runs the step and is carried to the window's thread, in the
// step's order. Where the step needs an answer (a box closed, the code, the
// PIN) it waits for it; texts to show are only posted, so the step never waits
// for the window to repaint.
#pragma once

#include <functional>

#include "flow/front_end.h"

class CLumoraDlg;
class CWaitCursor;

class CWindowFrontEnd : public flow::FrontEnd
{
public:
    CWindowFrontEnd(CLumoraDlg& dialog, CWaitCursor& wait) : m_dialog(dialog), m_wait(wait) {}

    void ShowMessage(const flow::Message& message) override;
    void ShowSerial(const std::string& serial) override;
    void ShowReply(const std::string& text) override;
    void ReadServiceCode(std::string& code, std::size_t& length) override;
    bool AskNewPin(std::string& pin) override;
    void ShowProgress(flow::Activity activity, int seconds) override;

private:
    // Runs `call` on the window's thread and returns when it has run.
    void OnWindowThread(const std::function<void()>& call);
    // Has `call` run on the window's thread after everything posted before it.
    void PostToWindow(std::function<void()> call);

    CLumoraDlg& m_dialog;
    CWaitCursor& m_wait;
};
