#include "res/string_table.h"

#include "res/resource.h"

namespace res {
namespace {

struct StringEntry
{
    unsigned id;
    const char* text;
};

// Trailing blanks are part of the texts.
constexpr StringEntry kStrings[] = {
    {IDS_ABOUTBOX, "&About Korvan Lumora ..."},
    {IDS_STEP1_FRAME, "Step 1: Insert Korvan Token and generate Challenge Code"},
    {IDS_STEP2_FRAME, "Step2:  Input Response Code"},
    {IDS_REGISTER, "Generate Challenge Code"},
    {IDS_UNLOCK, "Unlock"},
    {IDS_QUIT, "Quit"},
    {IDS_CANNOT_LOAD_MODULE, "Error, can not load PKCS#11 library!"},
    {IDS_MODULE_BROKEN, "Error PKCS#11 library!"},
    {IDS_CANNOT_INIT_MODULE, "Error, can not initialize PKCS#11 library!"},
    {IDS_INSERT_TOKEN, "Please insert USB key!"},
    {IDS_NOT_ENOUGH_MEMORY, "Error, not enough memory!"},
    {IDS_TOKEN_NOT_READ, "Error, can not get token correctly!"},
    {IDS_TITLE, "Korvan Lumora"},
    {IDS_INPUT_SERVICE_CODE, "Please input Service Code!"},
    {IDS_UNLOCK_FAILED, "Error, unlock failed with PKCS#11 code: 0x%08X!"},
    {IDS_UNLOCK_SUCCESS, "Unlock success! "},
    {IDS_ABOUT_PRODUCT, "Korvan Lumora 1.0"},
    {IDS_ABOUT_DEVELOPER, "Developed by the Korvan Lumora developers"},
    {IDS_ABOUT_RIGHTS, "Copyright (C) 2026 Korvan Lumora developers"},
    {IDS_ABOUT_WEB, "https://korvan-lumora.example.org"},
    {IDS_INPUT_USER_PIN, "Please input User PIN!"},
    {IDS_PIN_CAPTION, "Input User PIN"},
    {IDS_PIN_LABEL, "Input User PIN:"},
    {IDS_CONFIRM_PIN_LABEL, "Confirm User PIN:"},
    {IDS_PIN_MISMATCH, "Confirm PIN is different from Input!"},
    {IDS_SEVERAL_TOKENS, "not support much key"},
    {IDS_NO_CERTIFICATE, "No certificate, please import certificate"},
    {IDS_REPLY_LABEL, "Reply Code"},
    {IDS_CANNOT_CONNECT, "Error, can not connect to Server!"},
    {IDS_CONNECTION_ERROR,
     "Connection error, please unplug the token and re-execute the unlock processing."},
    {IDS_SETTINGS_ERROR, "Error in the settings: %s"},
    {IDS_SERVICE_NOT_CONFIGURED, "The unlock service is not configured: %s"},
    {IDS_PIN_RULE, "4 to 16 characters"},
};

} // namespace

const char* FindString(unsigned id)
{
    for (const StringEntry& entry : kStrings) {
        if (entry.id == id)
            return entry.text;
    }
    return nullptr;
}

} // namespace res
