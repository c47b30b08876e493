// The application icon (resource 128), built into the program.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace res {

// The sizes the icon is drawn in, in pixels, smallest first.
inline constexpr int kAppIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// Every size of the icon.
QIcon AppIcon();

// One image of the icon, `size` pixels square (one of kAppIconSizes).
QPixmap AppIconPixmap(int size);

} // namespace res
