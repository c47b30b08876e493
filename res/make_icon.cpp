// Draws the application icon, an open padlock on a blue tile, and writes it as a
// 256-colour PNG of the size asked. Run at build time; no artwork is stored.
#include <cstdio>
#include <cstdlib>

#include <QImage>
#include <QPainter>
#include <QPainterPath>

namespace {

QImage DrawIcon(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // Drawn on a 32-unit grid and scaled, so both sizes share one design.
    painter.scale(size / 32.0, size / 32.0);

    painter.setPen(QPen(QColor(0x12, 0x3d, 0x66), 1.0));
    painter.setBrush(QColor(0x1f, 0x5f, 0x99));
    painter.drawRoundedRect(QRectF(0.5, 0.5, 31, 31), 6, 6);

    // The shackle, lifted out of the body on the right: the lock is open.
    QPainterPath shackle;
    shackle.moveTo(10.5, 15);
    shackle.lineTo(10.5, 9);
    shackle.arcTo(QRectF(10.5, 3.5, 11, 11), 180, -180);
    shackle.lineTo(21.5, 11);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(0xe6, 0xe9, 0xee), 3.0, Qt::SolidLine, Qt::FlatCap));
    painter.drawPath(shackle);

    painter.setPen(QPen(QColor(0x8a, 0x5c, 0x00), 1.0));
    painter.setBrush(QColor(0xf2, 0xb7, 0x05));
    painter.drawRoundedRect(QRectF(6.5, 14.5, 19, 14), 2, 2);

    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x4a, 0x32, 0x00));
    painter.drawEllipse(QPointF(16, 20), 2.2, 2.2);
    painter.drawRect(QRectF(15, 20, 2, 5));
    painter.end();

    return image.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither | Qt::AvoidDither);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SIZE OUTPUT.png\n", argv[0]);
        return 2;
    }
    const int size = std::atoi(argv[1]);
    if (size < 8 || size > 512) {
        std::fprintf(stderr, "%s: size out of range\n", argv[0]);
        return 2;
    }
    if (!DrawIcon(size).save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 1;
    }
    return 0;
}
