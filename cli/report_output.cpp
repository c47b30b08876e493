/*
 * Turns a finished RunReport into what the run prints at its end: FormatText builds lines for a
 * person, and FormatJson builds one cJSON object printed on a single line. Both walk the optional
 * status part in the same order: the module, then each token, then that token's certificate. A
 * token whose C_GetTokenInfo failed shows only that error. A token without certificate bytes stops
 * before any certificate field. The helpers that name the PIN state use one precedence, so the
 * text and JSON forms agree.
 */
#include <memory>

#include <cjson/cJSON.h>

#include "cli/display_text.h"
#include "cli/exit_status.h"
#include "cli/run_report.h"
#include "token/token_result.h"

namespace cli {
namespace {

// Lets std::unique_ptr free a whole cJSON tree, children included, through cJSON_Delete.
struct JsonDelete
{
    void operator()(cJSON* json) const { cJSON_Delete(json); }
};

// Error is handled after the switch, so any value outside the three kinds also prints as "error".
const char* KindName(MessageKind kind)
{
    switch (kind) {
    case MessageKind::Information:
        return "information";
    case MessageKind::Warning:
        return "warning";
    case MessageKind::Error:
        break;
    }
    return "error";
}

// How the PIN stands, in one word.
const char* PinState(const TokenStatus& token)
{
    // Checked from strongest to weakest. When several flags are set, locked wins over final try,
    // and final try wins over count low.
    if (token.PinLocked())
        return "locked";
    if (token.PinFinalTry())
        return "final-try";
    if (token.PinCountLow())
        return "count-low";
    return "ok";
}

// Same precedence as PinState, worded for the text report; the two must stay in step so text and
// JSON say the same thing.
const char* PinStateText(const TokenStatus& token)
{
    if (token.PinLocked())
        return "locked";
    if (token.PinFinalTry())
        return "one try left before it locks";
    if (token.PinCountLow())
        return "low on tries";
    return "not locked";
}

// cJSON_CreateString copies the characters, so value need not outlive the object.
void AddString(cJSON* object, const char* name, const std::string& value)
{
    cJSON_AddItemToObject(object, name, cJSON_CreateString(value.c_str()));
}

// Returns a new object that the caller attaches to an array. The fields stop at the first missing
// part: after a failed C_GetTokenInfo there is only slot and error, and without certificate bytes
// certificate is null.
cJSON* TokenJson(const TokenReport& report)
{
    const TokenStatus& token = report.token;
    cJSON* object = cJSON_CreateObject();
    cJSON_AddNumberToObject(object, "slot", static_cast<double>(token.slot));
    if (token.infoResult != CKR_OK) {
        AddString(object, "error", CallFailed("C_GetTokenInfo", token.infoResult));
        return object;
    }
    AddString(object, "serial", SerialText(token.serial));
    AddString(object, "label", LocaleToUtf8(token.label));
    AddString(object, "user_pin", PinState(token));
    // The three flags are printed as well, because user_pin names only the strongest one.
    cJSON_AddBoolToObject(object, "user_pin_locked", token.PinLocked());
    cJSON_AddBoolToObject(object, "user_pin_count_low", token.PinCountLow());
    cJSON_AddBoolToObject(object, "user_pin_final_try", token.PinFinalTry());
    if (token.certificate.empty()) {
        cJSON_AddNullToObject(object, "certificate");
        return object;
    }
    const CertificateInfo& cert = report.certificate;
    cJSON* c = cJSON_AddObjectToObject(object, "certificate");
    // Inside the certificate object, bytes and readable are always written; the parsed fields
    // follow only when the bytes were an X.509 certificate.
    cJSON_AddNumberToObject(c, "bytes", static_cast<double>(token.certificate.size()));
    cJSON_AddBoolToObject(c, "readable", cert.parsed);
    if (cert.parsed) {
        AddString(c, "subject", cert.subject);
        AddString(c, "issuer", cert.issuer);
        AddString(c, "not_before", cert.notBefore);
        AddString(c, "not_after", cert.notAfter);
        cJSON_AddBoolToObject(c, "expired", cert.expired);
        cJSON_AddBoolToObject(c, "not_yet_valid", cert.notYetValid);
    }
    return object;
}

// Appends to out rather than replacing it. Each early return leaves the lines written so far,
// ending in a line feed.
void StatusText(const StatusReport& status, std::string& out)
{
    out += "Token module: " + status.moduleName;
    if (!status.moduleLoaded) {
        out += " (not loaded: " + status.moduleReason + ")\n";
        return;
    }
    // Without the unlock entries the module still loads for reading; the text only notes their
    // absence.
    out += status.auxTable ? " (loaded)\n" : " (loaded, without the unlock entries)\n";
    if (status.slotListResult != CKR_OK) {
        out += "Tokens: cannot be listed (" + CallFailed("C_GetSlotList", status.slotListResult) +
               ")\n";
        return;
    }
    // Counts every token, readable or not; each one follows after a blank line.
    out += "Tokens found: " + std::to_string(status.tokens.size()) + "\n";
    for (const TokenReport& report : status.tokens) {
        const TokenStatus& token = report.token;
        out += "\nSlot " + std::to_string(token.slot) + "\n";
        if (token.infoResult != CKR_OK) {
            out += "  cannot be read (" + CallFailed("C_GetTokenInfo", token.infoResult) + ")\n";
            continue;
        }
        out += "  Serial number: " + SerialText(token.serial) + "\n";
        out += "  Label:         " + LocaleToUtf8(token.label) + "\n";
        // The std::string wrapper is needed because a literal and the const char* from
        // PinStateText cannot be added directly.
        out += std::string("  User PIN:      ") + PinStateText(token) + "\n";
        if (token.certificate.empty()) {
            out += "  Certificate:   none\n";
            continue;
        }
        const CertificateInfo& cert = report.certificate;
        if (!cert.parsed) {
            // Bytes that did not parse are reported by their size only.
            out += "  Certificate:   " + std::to_string(token.certificate.size()) +
                   " bytes that are no X.509 certificate\n";
            continue;
        }
        out += "  Subject:       " + cert.subject + "\n";
        out += "  Issuer:        " + cert.issuer + "\n";
        out += "  Valid from:    " + cert.notBefore + "\n";
        out += "  Valid until:   " + cert.notAfter;
        // At most one mark is added, and expired takes precedence over not yet valid.
        if (cert.expired)
            out += " (expired)";
        else if (cert.notYetValid)
            out += " (not yet valid)";
        out += "\n";
    }
}

} // namespace

// Converts to UTF-8 first and then drops only trailing spaces. For example, "12AB    " becomes
// "12AB". A serial of only blanks becomes empty, because find_last_not_of returns npos and
// erase(0) removes everything.
std::string SerialText(const std::string& serial)
{
    std::string text = LocaleToUtf8(serial);
    const std::size_t end = text.find_last_not_of(' ');
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

// Status lines come first. The sentence follows, after a blank line only if something came before
// it, and then the next step. A report with none of these gives an empty string.
std::string FormatText(const RunReport& report)
{
    std::string out;
    if (report.status)
        StatusText(*report.status, out);
    if (!report.sentence.empty()) {
        if (!out.empty())
            out += "\n";
        out += report.sentence + "\n";
    }
    if (!report.nextStep.empty())
        out += report.nextStep + "\n";
    return out;
}

std::string FormatJson(const RunReport& report)
{
    std::unique_ptr<cJSON, JsonDelete> root(cJSON_CreateObject());
    cJSON* json = root.get();
    AddString(json, "command", CommandName(report.command));
    AddString(json, "outcome", ExitStatusName(report.exitStatus));
    cJSON_AddNumberToObject(json, "exit_status", report.exitStatus);
    // result is null rather than absent when no exchange ended, so scripts can always read the
    // key.
    if (report.result)
        cJSON_AddNumberToObject(json, "result", *report.result);
    else
        cJSON_AddNullToObject(json, "result");
    AddString(json, "reply", report.reply);
    AddString(json, "sentence", report.sentence);
    AddString(json, "next_step", report.nextStep);
    AddString(json, "serial", report.serial);
    // error appears only for our own refusals; the other string keys are written even when empty.
    if (!report.error.empty())
        AddString(json, "error", report.error);
    cJSON* messages = cJSON_AddArrayToObject(json, "messages");
    for (const ShownMessage& message : report.messages) {
        cJSON* m = cJSON_CreateObject();
        cJSON_AddNumberToObject(m, "id", message.id);
        AddString(m, "kind", KindName(message.kind));
        AddString(m, "text", message.text);
        cJSON_AddItemToArray(messages, m);
    }
    if (report.status) {
        const StatusReport& status = *report.status;
        cJSON* module = cJSON_AddObjectToObject(json, "module");
        AddString(module, "name", status.moduleName);
        cJSON_AddBoolToObject(module, "loaded", status.moduleLoaded);
        // The message number and reason appear only on a failed load, and unlock_entries only once
        // the module is loaded.
        if (!status.moduleLoaded) {
            cJSON_AddNumberToObject(module, "message", status.moduleMessage);
            AddString(module, "reason", status.moduleReason);
        } else {
            cJSON_AddBoolToObject(module, "unlock_entries", status.auxTable);
        }
        cJSON* tokens = cJSON_AddArrayToObject(json, "tokens");
        for (const TokenReport& token : status.tokens)
            cJSON_AddItemToArray(tokens, TokenJson(token));
    }
    // The printed buffer comes from cJSON's allocator and is released with cJSON_free. If printing
    // yields null, the output falls back to an empty object, so the line is still valid JSON.
    std::unique_ptr<char, decltype(&cJSON_free)> text(cJSON_PrintUnformatted(json), cJSON_free);
    return text ? std::string(text.get()) + "\n" : std::string("{}\n");
}

} // namespace cli
