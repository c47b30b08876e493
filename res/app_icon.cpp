#include "res/app_icon.h"

#include <QString>

// Resources compiled into a static library stay unregistered until asked for.
static void RegisterIconResources()
{
    Q_INIT_RESOURCE(lumora_icons);
}

static void InitIconResources()
{
    static const bool registered = (RegisterIconResources(), true);
    (void)registered;
}

namespace res {

QPixmap AppIconPixmap(int size)
{
    InitIconResources();
    return QPixmap(QStringLiteral(":/korvan-lumora/icon-%1.png").arg(size));
}

QIcon AppIcon()
{
    QIcon icon;
    for (int size : kAppIconSizes)
        icon.addPixmap(AppIconPixmap(size));
    return icon;
}

} // namespace res
