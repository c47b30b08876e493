/*
 * Maps string resource numbers to UTF-8 texts through one constant table that is searched in
 * order. When Qt has not already defined QT_TRANSLATE_NOOP, the fallback macro expands to the bare
 * literal, so the table compiles the same way with or without Qt. In both cases the entries stay
 * plain literals; translation happens only where a text is shown. Some texts carry printf-style
 * placeholders (%08X, %s) that their callers must fill with a matching argument.
 */
#include "res/string_table.h"

// Marks texts for lupdate; the table itself stays free of Qt for the command line.
#ifndef QT_TRANSLATE_NOOP
#define QT_TRANSLATE_NOOP(context, text) text
#endif

#include "res/resource.h"

namespace res {
namespace {

// Pairs a number from resource.h with its text. The numbers have gaps (114 is followed by 118), so
// lookup has to search rather than index.
struct StringEntry
{
    unsigned id;
    // Points at a string literal, so it is never freed and lives as long as the program.
    const char* text;
};

// Trailing blanks are part of the texts. Marked texts are translated where they
// are shown; the product name and the web address never are.
constexpr StringEntry kStrings[] = {
    {IDS_ABOUTBOX, QT_TRANSLATE_NOOP("Strings", "&About Korvan Lumora ...")},
    {IDS_STEP1_FRAME,
     QT_TRANSLATE_NOOP("Strings", "Step 1: Insert Korvan Token and generate Challenge Code")},
    {IDS_STEP2_FRAME, QT_TRANSLATE_NOOP("Strings", "Step2:  Input Response Code")},
    {IDS_REGISTER, QT_TRANSLATE_NOOP("Strings", "Generate Challenge Code")},
    {IDS_UNLOCK, QT_TRANSLATE_NOOP("Strings", "Unlock")},
    {IDS_QUIT, QT_TRANSLATE_NOOP("Strings", "Quit")},
    {IDS_CANNOT_LOAD_MODULE, QT_TRANSLATE_NOOP("Strings", "Error, can not load PKCS#11 library!")},
    {IDS_MODULE_BROKEN, QT_TRANSLATE_NOOP("Strings", "Error PKCS#11 library!")},
    {IDS_CANNOT_INIT_MODULE,
     QT_TRANSLATE_NOOP("Strings", "Error, can not initialize PKCS#11 library!")},
    {IDS_INSERT_TOKEN, QT_TRANSLATE_NOOP("Strings", "Please insert USB key!")},
    {IDS_NOT_ENOUGH_MEMORY, QT_TRANSLATE_NOOP("Strings", "Error, not enough memory!")},
    {IDS_TOKEN_NOT_READ, QT_TRANSLATE_NOOP("Strings", "Error, can not get token correctly!")},
    {IDS_TITLE, "Korvan Lumora"},
    {IDS_INPUT_SERVICE_CODE, QT_TRANSLATE_NOOP("Strings", "Please input Service Code!")},
    {IDS_UNLOCK_FAILED,
     QT_TRANSLATE_NOOP("Strings", "Error, unlock failed with PKCS#11 code: 0x%08X!")},
    {IDS_UNLOCK_SUCCESS, QT_TRANSLATE_NOOP("Strings", "Unlock success! ")},
    {IDS_ABOUT_PRODUCT, "Korvan Lumora 1.0"},
    {IDS_ABOUT_DEVELOPER,
     QT_TRANSLATE_NOOP("Strings", "Developed by the Korvan Lumora developers")},
    {IDS_ABOUT_RIGHTS, QT_TRANSLATE_NOOP("Strings", "Copyright (C) 2026 Korvan Lumora developers")},
    {IDS_ABOUT_WEB, "https://korvan-lumora.example.org"},
    {IDS_INPUT_USER_PIN, QT_TRANSLATE_NOOP("Strings", "Please input User PIN!")},
    {IDS_PIN_CAPTION, QT_TRANSLATE_NOOP("Strings", "Input User PIN")},
    {IDS_PIN_LABEL, QT_TRANSLATE_NOOP("Strings", "Input User PIN:")},
    {IDS_CONFIRM_PIN_LABEL, QT_TRANSLATE_NOOP("Strings", "Confirm User PIN:")},
    {IDS_PIN_MISMATCH, QT_TRANSLATE_NOOP("Strings", "Confirm PIN is different from Input!")},
    {IDS_SEVERAL_TOKENS, QT_TRANSLATE_NOOP("Strings", "not support much key")},
    {IDS_NO_CERTIFICATE, QT_TRANSLATE_NOOP("Strings", "No certificate, please import certificate")},
    {IDS_REPLY_LABEL, QT_TRANSLATE_NOOP("Strings", "Reply Code")},
    {IDS_CANNOT_CONNECT, QT_TRANSLATE_NOOP("Strings", "Error, can not connect to Server!")},
    {IDS_CONNECTION_ERROR,
     QT_TRANSLATE_NOOP(
         "Strings",
         "Connection error, please unplug the token and re-execute the unlock processing.")},
    {IDS_SETTINGS_ERROR, QT_TRANSLATE_NOOP("Strings", "Error in the settings: %s")},
    {IDS_SERVICE_NOT_CONFIGURED,
     QT_TRANSLATE_NOOP("Strings", "The unlock service is not configured: %s")},
    {IDS_PIN_RULE, QT_TRANSLATE_NOOP("Strings", "4 to 16 characters")},
};

} // namespace

// Walks kStrings from the start and returns the text of the first entry with a matching id. An id
// the table lacks, such as 115, gives nullptr, which callers must check before use. The returned
// pointer must not be freed.
const char* FindString(unsigned id)
{
    for (const StringEntry& entry : kStrings) {
        if (entry.id == id)
            return entry.text;
    }
    // Reached for any id not in the table, including every IDD_, IDC_ and IDI_ number that happens
    // not to coincide with a string id.
    return nullptr;
}

} // namespace res
