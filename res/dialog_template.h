// Dialog layouts as data: what a resource compiler would have produced, kept in
// dialog units so the platform layer can scale them to the dialog font.
#pragma once

#include <cstdint>
#include <span>

#include "res/resource.h"

namespace res {

// Window and control style bits, with the values the layouts were drawn with.
inline constexpr std::uint32_t WS_POPUP = 0x80000000u;
inline constexpr std::uint32_t WS_VISIBLE = 0x10000000u;
inline constexpr std::uint32_t WS_CAPTION = 0x00C00000u;
inline constexpr std::uint32_t WS_BORDER = 0x00800000u;
inline constexpr std::uint32_t WS_SYSMENU = 0x00080000u;
inline constexpr std::uint32_t WS_GROUP = 0x00020000u;
inline constexpr std::uint32_t WS_TABSTOP = 0x00010000u;
inline constexpr std::uint32_t DS_SETFONT = 0x00000040u;
inline constexpr std::uint32_t DS_MODALFRAME = 0x00000080u;
inline constexpr std::uint32_t ES_PASSWORD = 0x00000020u;
inline constexpr std::uint32_t ES_AUTOHSCROLL = 0x00000080u;
inline constexpr std::uint32_t ES_READONLY = 0x00000800u;
inline constexpr std::uint32_t BS_DEFPUSHBUTTON = 0x00000001u;
inline constexpr std::uint32_t SS_NOPREFIX = 0x00000080u;
inline constexpr std::uint32_t WS_EX_RIGHT = 0x00001000u;
inline constexpr std::uint32_t WS_EX_APPWINDOW = 0x00040000u;

enum class ControlKind { Edit, PushButton, GroupBox, StaticText, StaticIcon };

struct DialogControl
{
    int id;
    ControlKind kind;
    int x, y, width, height; // dialog units
    std::uint32_t style;     // every control is a child window; WS_VISIBLE is spelled out
    std::uint32_t exStyle;
    const char* text; // UTF-8
    int iconId = 0;   // a StaticIcon's icon resource
};

struct DialogTemplate
{
    int id;
    const char* caption;
    int width, height; // dialog units
    const char* fontFace;
    int fontPointSize;
    std::uint32_t style;
    std::uint32_t exStyle;
    std::span<const DialogControl> controls; // template order, which is also the tab order
};

// The layout with resource number `id`, or nullptr when there is none.
const DialogTemplate* FindDialogTemplate(int id);

} // namespace res
