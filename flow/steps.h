// The two steps of the unlock workflow, free of any user interface: they drive
// the token and the unlock service and tell their front end what to show.
#pragma once

#include <cstdint>
#include <string>

#include "flow/front_end.h"
#include "flow/outcome.h"
#include "token/token_context.h"

namespace flow {

// The unlock service's port; no setting changes it.
inline constexpr uint16_t kServicePort = 8090;

// One per token context; a step runs on one thread at a time, and nothing
// else touches the context while it runs.
class Steps
{
public:
    // `settingsFile`: named when the service settings cannot be used.
    Steps(TokenContext& token, std::string settingsFile = {});

    void SetSettingsFile(std::string path) { m_settingsFile = std::move(path); }
    const std::string& SettingsFile() const { return m_settingsFile; }

    // Certificate registration: finds the token, shows its serial, registers
    // serial and certificate with the unlock service.
    Outcome Register(FrontEnd& front);
    // Unlock: relays the unlock command the service builds from the service
    // code, asks for the new PIN, sets it and reports the outcome.
    Outcome Unlock(FrontEnd& front);

private:
    bool CheckServiceSettings(FrontEnd& front);

    TokenContext& m_token;
    std::string m_settingsFile;
    bool m_registered = false;
};

// Ends the network wait of a running step at once (from any thread); the step
// then ends as after a failed transfer. A step clears it when it starts.
void CancelStep();

// What a front end shows while an exchange is in `stage`.
Activity ActivityOf(exchange_stage stage);

// Shows message `id` of the string table, without a placeholder.
void ShowTableMessage(FrontEnd& front, unsigned id, Icon icon);

} // namespace flow
