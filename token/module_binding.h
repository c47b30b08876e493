// Loading the vendor module and binding its two tables.
#pragma once

#include <string>

#include "token/token_context.h"

inline constexpr const char* kDefaultTokenModule = "libkrv7350csp11v2.so";

// String-table numbers the binding reports.
inline constexpr unsigned kMsgCannotLoadModule = 107;
inline constexpr unsigned kMsgModuleBroken = 108;
inline constexpr unsigned kMsgCannotInitModule = 109;

// Loads `moduleName` (a bare name goes through the dynamic linker's search
// order), fetches both tables and calls C_Initialize. Returns 0 when bound, or
// the message number of the failure with the module already unloaded and the
// three fields cleared; `reason` then tells why in words (the loader's text,
// the missing export, the call's result), else it is emptied.
//
// A module file, or the folder it is in, that anyone but its owner and root
// could write is refused with 107 before it is loaded: whoever can replace it
// runs code as this user. A bare name is checked once the linker has picked
// the file, before any call into it.
//
// Without `needAuxTable` a module lacking the auxiliary table binds too
// (m_pAuxList stays null), so a plain Cryptoki module can still be looked at.
unsigned BindTokenModule(TokenContext& ctx, const std::string& moduleName, std::string& reason,
                         bool needAuxTable = true);
unsigned BindTokenModule(TokenContext& ctx, const std::string& moduleName);

// Unloads the module if loaded; clears the three binding fields either way.
// No call is made into the module: C_Finalize is deliberately never called.
void ReleaseTokenModule(TokenContext& ctx);
