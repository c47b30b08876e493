#include "res/app_icon.h"

#include <memory>

#include <QIconEngine>
#include <QPainter>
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
namespace {

// Decoding every size costs more than the rest of building the window, and
// the window system may ask for none of them: the images are decoded on the
// first request for one, all at once, and the icon then behaves as if they
// had been added from the start.
class AppIconEngine : public QIconEngine
{
public:
    AppIconEngine() : m_decoded(std::make_shared<QIcon>()) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        Decoded().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return Decoded().actualSize(size, mode, state);
    }
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return Decoded().pixmap(size, 1.0, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        if (mode != QIcon::Normal || state != QIcon::Off)
            return Decoded().availableSizes(mode, state);
        QList<QSize> sizes;
        for (int size : kAppIconSizes)
            sizes << QSize(size, size);
        return sizes;
    }
    // The images are built into the program.
    bool isNull() override { return false; }
    QIconEngine* clone() const override { return new AppIconEngine(*this); }

private:
    AppIconEngine(const AppIconEngine& other) : QIconEngine(other), m_decoded(other.m_decoded) {}

    const QIcon& Decoded()
    {
        if (m_decoded->isNull()) {
            for (int size : kAppIconSizes)
                m_decoded->addPixmap(AppIconPixmap(size));
        }
        return *m_decoded;
    }

    // Shared with clones, so the images are decoded once.
    std::shared_ptr<QIcon> m_decoded;
};

} // namespace

QPixmap AppIconPixmap(int size)
{
    InitIconResources();
    return QPixmap(QStringLiteral(":/korvan-lumora/icon-%1.png").arg(size));
}

QIcon AppIcon()
{
    return QIcon(new AppIconEngine);
}

} // namespace res
