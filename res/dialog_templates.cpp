/*
 * Holds the three dialog layouts as constant tables and finds one by its resource number. Each
 * control array is handed to its template as a span, so a template's control count always follows
 * the array's length. Texts wrapped in QT_TRANSLATE_NOOP are collected for translation under the
 * "Dialogs" context; all other texts stand as written here.
 */
#include "res/dialog_template.h"

#include <QtGlobal>

namespace res {
namespace {

// Shared by every edit box; read-only and password edits add ES_READONLY or ES_PASSWORD on top of
// it.
constexpr std::uint32_t kEditStyle = WS_VISIBLE | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;
// DS_SETFONT is what makes a template's fontFace and fontPointSize apply. Only the main layout
// adds WS_VISIBLE and WS_EX_APPWINDOW to this base.
constexpr std::uint32_t kDialogStyle =
    WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;

// Array order is the tab order, so the serial number, register button, service code, unlock and
// quit controls are visited in that sequence. IDC_STATUS spans the same 303 units as the two step
// frames.
constexpr DialogControl kMainControls[] = {
    {IDC_SERIAL_NUMBER, ControlKind::Edit, 19, 24, 172, 17, kEditStyle | ES_READONLY, 0, ""},
    {IDC_REGISTER, ControlKind::PushButton, 197, 25, 107, 14, WS_VISIBLE | WS_TABSTOP, 0,
     "Button1"},
    {IDC_SERVICE_CODE, ControlKind::Edit, 19, 88, 172, 17, kEditStyle, 0, ""},
    {IDC_UNLOCK, ControlKind::PushButton, 197, 89, 110, 14, WS_VISIBLE | WS_TABSTOP, 0, "Button1"},
    {IDC_QUIT, ControlKind::PushButton, 223, 126, 57, 14, WS_VISIBLE | WS_TABSTOP, 0, "Button1"},
    {IDC_STEP1_FRAME, ControlKind::GroupBox, 13, 7, 303, 45, WS_VISIBLE, 0, "Static"},
    {IDC_STEP2_FRAME, ControlKind::GroupBox, 13, 71, 303, 45, WS_VISIBLE, 0, "Static"},
    {IDC_REPLY_LABEL, ControlKind::StaticText, 7, 125, 43, 11, WS_VISIBLE | WS_GROUP, WS_EX_RIGHT,
     "Static"},
    {IDC_REPLY, ControlKind::Edit, 58, 123, 132, 17, kEditStyle | ES_READONLY, 0, ""},
    {IDC_STATUS, ControlKind::StaticText, 13, 146, 303, 24, WS_VISIBLE | WS_GROUP, 0, ""},
};

// The OK and Cancel buttons come before the two PIN edits in the array, so they also come before
// them in the tab order.
constexpr DialogControl kPinControls[] = {
    {IDC_NEW_PIN_LABEL, ControlKind::StaticText, 18, 16, 60, 8, WS_VISIBLE | WS_GROUP, WS_EX_RIGHT,
     "static"},
    {IDC_CONFIRM_PIN_LABEL, ControlKind::StaticText, 16, 32, 62, 8, WS_VISIBLE | WS_GROUP,
     WS_EX_RIGHT, "static"},
    {IDOK, ControlKind::PushButton, 35, 67, 50, 14, WS_VISIBLE | WS_TABSTOP, 0,
     QT_TRANSLATE_NOOP("Dialogs", "OK")},
    {IDCANCEL, ControlKind::PushButton, 103, 67, 50, 14, WS_VISIBLE | WS_TABSTOP, 0,
     QT_TRANSLATE_NOOP("Dialogs", "Cancel")},
    {IDC_NEW_PIN, ControlKind::Edit, 83, 15, 77, 12, kEditStyle | ES_PASSWORD, 0, ""},
    {IDC_CONFIRM_PIN, ControlKind::Edit, 83, 30, 77, 12, kEditStyle | ES_PASSWORD, 0, ""},
    {IDC_PIN_RULE, ControlKind::StaticText, 83, 45, 90, 8, WS_VISIBLE | WS_GROUP, 0, ""},
};

// The icon is the only control with an iconId and uses IDC_STATIC, so it is never looked up.
// IDC_QUIT is reused here as the default push button.
constexpr DialogControl kAboutControls[] = {
    {IDC_STATIC, ControlKind::StaticIcon, 11, 17, 21, 23, WS_VISIBLE, 0, "", IDI_APP_ICON},
    {IDC_ABOUT_LINE1, ControlKind::StaticText, 40, 10, 171, 8, WS_VISIBLE | WS_GROUP | SS_NOPREFIX,
     0, "Static"},
    {IDC_ABOUT_LINE2, ControlKind::StaticText, 40, 32, 171, 8, WS_VISIBLE | WS_GROUP, 0, "Static"},
    {IDC_QUIT, ControlKind::PushButton, 222, 78, 50, 14,
     WS_VISIBLE | WS_GROUP | WS_TABSTOP | BS_DEFPUSHBUTTON, 0, QT_TRANSLATE_NOOP("Dialogs", "OK")},
    {IDC_ABOUT_LINE3, ControlKind::StaticText, 40, 54, 171, 8, WS_VISIBLE | WS_GROUP, 0, "Static"},
    {IDC_ABOUT_LINE4, ControlKind::StaticText, 40, 76, 171, 8, WS_VISIBLE | WS_GROUP, 0, "Static"},
};

// Of the three captions, only the About caption is marked for translation. The trailing blanks in
// the captions are kept as part of the text.
constexpr DialogTemplate kTemplates[] = {
    {IDD_LUMORA_DIALOG, "Korvan Lumora ", 337, 177, "MS Sans Serif", 8, kDialogStyle | WS_VISIBLE,
     WS_EX_APPWINDOW, kMainControls},
    {IDD_NEW_USER_PIN, "Input User PIN", 187, 94, "System", 10, kDialogStyle, 0, kPinControls},
    {IDD_ABOUTBOX, QT_TRANSLATE_NOOP("Dialogs", "About Korvan Lumora "), 279, 99, "MS Sans Serif",
     8, kDialogStyle, 0, kAboutControls},
};

} // namespace

// Scans the table in order and returns the first match, so a duplicated id would hide later
// entries. The pointer refers to static data and stays valid for the whole run.
const DialogTemplate* FindDialogTemplate(int id)
{
    for (const DialogTemplate& t : kTemplates) {
        if (t.id == id)
            return &t;
    }
    return nullptr;
}

} // namespace res
