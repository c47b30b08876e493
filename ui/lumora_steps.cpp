// The two steps of the main window: certificate registration (button 1001) and
// unlock (button 1003).
#include "ui/lumora_dlg.h"

void CLumoraDlg::OnBnClickedRegister()
{
    // Certificate registration: not built yet.
}

void CLumoraDlg::OnBnClickedUnlock()
{
    // Unlock: not built yet.
}
