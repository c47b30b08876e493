// The application icon (resource 128), built into the program.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace res {

// Both sizes of the icon, 16 and 32 pixels.
QIcon AppIcon();

// One image of the icon, `size` pixels square (16 or 32).
QPixmap AppIconPixmap(int size);

} // namespace res
