// Finding the single inserted token and reading its certificate.
#pragma once

#include <string>

#include "token/token_context.h"

inline constexpr unsigned kMsgInsertToken = 110;
inline constexpr unsigned kMsgNotEnoughMemory = 111;
inline constexpr unsigned kMsgTokenNotRead = 112;
inline constexpr unsigned kMsgSeveralTokens = 129;

// Largest certificate we accept: the most one service envelope can carry.
inline constexpr std::size_t kMaxCertificateBytes = 7647;

// Returns the token's serial number (up to 16 bytes, blank padding kept), or an
// empty string with `messageId` set to the warning to show (0 on success).
std::string FindSingleToken(TokenContext& ctx, unsigned& messageId);

// Opens a session on ctx.m_slotId (closing the one it replaces) and returns the
// CKA_VALUE of the first certificate object; empty on any failure.
std::string ReadTokenCertificate(TokenContext& ctx);
