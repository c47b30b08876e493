// The wait cursor while a step waits on the token or the network.
#pragma once

#include <QApplication>

class CWaitCursor
{
public:
    CWaitCursor() { Show(); }
    ~CWaitCursor() { Restore(); }
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;

    void Show()
    {
        if (!m_shown)
            QApplication::setOverrideCursor(Qt::WaitCursor);
        m_shown = true;
    }

    // Before anything waits on the user: a message box, a dialog, the end of the step.
    void Restore()
    {
        if (m_shown)
            QApplication::restoreOverrideCursor();
        m_shown = false;
    }

private:
    bool m_shown = false;
};
