// Resource numbers: dialog layouts, controls, strings, the icon and the menu command.
#pragma once

namespace res {

inline constexpr int IDD_ABOUTBOX = 100;
inline constexpr int IDD_LUMORA_DIALOG = 102;
inline constexpr int IDD_NEW_USER_PIN = 130;

inline constexpr int IDI_APP_ICON = 128;

// Command id of the About item in the window menu.
inline constexpr unsigned IDM_ABOUTBOX = 0x0010;

// Standard dialog commands.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
// Id of controls nobody looks up.
inline constexpr int IDC_STATIC = -1;

// Main window.
inline constexpr int IDC_SERIAL_NUMBER = 1000;
inline constexpr int IDC_REGISTER = 1001;
inline constexpr int IDC_SERVICE_CODE = 1002;
inline constexpr int IDC_UNLOCK = 1003;
inline constexpr int IDC_QUIT = 1004; // also the About box's button
inline constexpr int IDC_REPLY_LABEL = 1005;
inline constexpr int IDC_REPLY = 1006;
inline constexpr int IDC_STEP1_FRAME = 1011;
inline constexpr int IDC_STEP2_FRAME = 1012;
// What a running step does now, or how the last one ended.
inline constexpr int IDC_STATUS = 1017;

// About box.
inline constexpr int IDC_ABOUT_LINE3 = 1007;
inline constexpr int IDC_ABOUT_LINE4 = 1008;
inline constexpr int IDC_ABOUT_LINE1 = 1009;
inline constexpr int IDC_ABOUT_LINE2 = 1010;

// New user PIN dialog.
inline constexpr int IDC_NEW_PIN = 1013;
inline constexpr int IDC_CONFIRM_PIN = 1014;
inline constexpr int IDC_NEW_PIN_LABEL = 1015;
inline constexpr int IDC_CONFIRM_PIN_LABEL = 1016;
inline constexpr int IDC_PIN_RULE = 1018;

// Strings.
inline constexpr unsigned IDS_ABOUTBOX = 101;
inline constexpr unsigned IDS_STEP1_FRAME = 102;
inline constexpr unsigned IDS_STEP2_FRAME = 103;
inline constexpr unsigned IDS_REGISTER = 104;
inline constexpr unsigned IDS_UNLOCK = 105;
inline constexpr unsigned IDS_QUIT = 106;
inline constexpr unsigned IDS_CANNOT_LOAD_MODULE = 107;
inline constexpr unsigned IDS_MODULE_BROKEN = 108;
inline constexpr unsigned IDS_CANNOT_INIT_MODULE = 109;
inline constexpr unsigned IDS_INSERT_TOKEN = 110;
inline constexpr unsigned IDS_NOT_ENOUGH_MEMORY = 111;
inline constexpr unsigned IDS_TOKEN_NOT_READ = 112;
inline constexpr unsigned IDS_TITLE = 113;
inline constexpr unsigned IDS_INPUT_SERVICE_CODE = 114;
inline constexpr unsigned IDS_UNLOCK_FAILED = 118;
inline constexpr unsigned IDS_UNLOCK_SUCCESS = 119;
inline constexpr unsigned IDS_ABOUT_PRODUCT = 120;
inline constexpr unsigned IDS_ABOUT_DEVELOPER = 121;
inline constexpr unsigned IDS_ABOUT_RIGHTS = 122;
inline constexpr unsigned IDS_ABOUT_WEB = 123;
inline constexpr unsigned IDS_INPUT_USER_PIN = 124;
inline constexpr unsigned IDS_PIN_CAPTION = 125;
inline constexpr unsigned IDS_PIN_LABEL = 126;
inline constexpr unsigned IDS_CONFIRM_PIN_LABEL = 127;
inline constexpr unsigned IDS_PIN_MISMATCH = 128;
inline constexpr unsigned IDS_SEVERAL_TOKENS = 129;
inline constexpr unsigned IDS_NO_CERTIFICATE = 130;
inline constexpr unsigned IDS_REPLY_LABEL = 131;
inline constexpr unsigned IDS_CANNOT_CONNECT = 132;
inline constexpr unsigned IDS_CONNECTION_ERROR = 134;
inline constexpr unsigned IDS_SETTINGS_ERROR = 135;
inline constexpr unsigned IDS_SERVICE_NOT_CONFIGURED = 136;
inline constexpr unsigned IDS_PIN_RULE = 137;

} // namespace res
