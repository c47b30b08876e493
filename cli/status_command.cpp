/*
 * Builds the status command's report. It binds the token module without requiring the unlock
 * entries, lists the tokens, parses every certificate against one current time, and then judges
 * the single inserted token's PIN. Each stopping point (module, listing failure, no token, several
 * tokens, unreadable token, done) sets the sentence and next step and returns its own exit status.
 * The StatusReport is emplaced first, so the printed report carries whatever was found before a
 * stop.
 */
#include "cli/status_command.h"

#include <ctime>

#include "cli/exit_status.h"
#include "res/string_table.h"
#include "service/settings.h"
#include "token/module_binding.h"
#include "token/token_status.h"

namespace cli {

int RunStatus(const lumora_settings& settings, const std::string& settingsFile, RunReport& report)
{
    StatusReport& status = report.status.emplace();
    status.moduleName = settings.module;

    TokenContext ctx;
    // The unlock entries are not needed to look, so any Cryptoki module can be checked.
    const unsigned bound = BindTokenModule(ctx, settings.module, status.moduleReason, false);
    if (bound != 0) {
        status.moduleMessage = bound;
        // FindString may return null for an unknown number; the message then carries empty text
        // rather than failing.
        const char* text = res::FindString(bound);
        report.messages.push_back({bound, MessageKind::Error, text != nullptr ? text : ""});
        report.sentence = "The token module " + settings.module + " cannot be used.";
        // The next step names the settings file only when one was read.
        report.nextStep =
            settingsFile.empty()
                ? "Install it, or name it as module in the [token] section of "
                  "the settings."
                : "Install it, or correct module in the [token] section of " + settingsFile + ".";
        return kExitModule;
    }
    status.moduleLoaded = true;
    status.auxTable = ctx.m_pAuxList != nullptr;

    std::vector<TokenStatus> tokens;
    status.slotListResult = ReadTokenStatus(ctx, tokens);
    if (status.slotListResult != CKR_OK) {
        report.sentence = "The token module cannot list its tokens.";
        report.nextStep = "Unplug the token, plug it in again and retry.";
        return kExitTokenRefused;
    }
    // One time for all tokens, so expired and not-yet-valid judge every certificate at the same
    // instant.
    const std::time_t now = std::time(nullptr);
    for (TokenStatus& token : tokens) {
        TokenReport entry;
        // Parsed before the token is moved from, since parsing reads token.certificate.
        entry.certificate = ReadCertificateInfo(token.certificate, now);
        entry.token = std::move(token);
        status.tokens.push_back(std::move(entry));
    }

    if (status.tokens.empty()) {
        report.sentence = "No token is inserted.";
        report.nextStep = "Insert the token and retry.";
        return kExitNoToken;
    }
    // The run stops here although every token was listed, so the report still shows each of them.
    if (status.tokens.size() > 1) {
        report.sentence = std::to_string(status.tokens.size()) + " tokens are inserted.";
        report.nextStep = "Leave only the token to unlock inserted; the others can wait.";
        return kExitSeveralTokens;
    }
    const TokenStatus& token = status.tokens.front().token;
    // Checked only after the count, so an unreadable single token gets its own sentence rather
    // than the several-tokens one.
    if (token.infoResult != CKR_OK) {
        report.sentence = "The token cannot be read.";
        report.nextStep = "Unplug the token, plug it in again and retry.";
        return kExitTokenRefused;
    }
    report.serial = SerialText(token.serial);
    // Every PIN state, locked included, returns kExitOk; only the sentence and next step differ.
    if (token.PinLocked()) {
        report.sentence = "The user PIN of token " + report.serial + " is locked.";
        report.nextStep = "Unlock it: run korvan-lumora-cli register, then korvan-lumora-cli "
                          "unlock with the service code the help desk gives you.";
    } else if (token.PinFinalTry()) {
        report.sentence = "The user PIN of token " + report.serial +
                          " is not locked, but one more wrong entry locks it.";
        report.nextStep = "Enter the PIN with care.";
    } else if (token.PinCountLow()) {
        report.sentence =
            "The user PIN of token " + report.serial + " is not locked, but low on tries.";
        report.nextStep = "Enter the PIN with care.";
    } else {
        report.sentence = "The user PIN of token " + report.serial + " is not locked.";
        report.nextStep = "The token can be used.";
    }
    return kExitOk;
}

} // namespace cli
