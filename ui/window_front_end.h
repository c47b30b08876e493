// The main window as the front end of the two steps. Every call may come from
// the thread that runs the step; it is carried to the window's thread, and the
// step waits there for its answer, so boxes and the PIN dialog keep their order.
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

    CLumoraDlg& m_dialog;
    CWaitCursor& m_wait;
};
