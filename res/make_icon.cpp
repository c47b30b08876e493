// Draws the application icon, an open padlock on a blue tile, and writes it as a
// PNG of the size asked (256 colours up to 32 px, as the window icon always had)
// or as SVG. Run at build time; every image comes from the one drawing below.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QSvgGenerator>

namespace {

constexpr int kGrid = 32;
// Up to this size the images keep the old 256-colour palette.
constexpr int kPaletteMaxSize = 32;

// Drawn on a 32-unit grid; the painter scales it to the target.
void Draw(QPainter& painter)
{
    painter.setRenderHint(QPainter::Antialiasing);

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
}

QImage DrawImage(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.scale(double(size) / kGrid, double(size) / kGrid);
    Draw(painter);
    painter.end();
    if (size > kPaletteMaxSize)
        return image;
    return image.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither | Qt::AvoidDither);
}

bool WriteSvg(const QString& file)
{
    QSvgGenerator svg;
    svg.setFileName(file);
    svg.setSize(QSize(kGrid, kGrid));
    svg.setViewBox(QRect(0, 0, kGrid, kGrid));
    svg.setTitle(QStringLiteral("Korvan Lumora"));
    QPainter painter;
    if (!painter.begin(&svg))
        return false;
    Draw(painter);
    return painter.end();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SIZE OUTPUT.png | %s svg OUTPUT.svg\n", argv[0], argv[0]);
        return 2;
    }
    const QString output = QString::fromLocal8Bit(argv[2]);
    if (std::strcmp(argv[1], "svg") == 0) {
        if (!WriteSvg(output)) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
            return 1;
        }
        return 0;
    }
    const int size = std::atoi(argv[1]);
    if (size < 8 || size > 512) {
        std::fprintf(stderr, "%s: size out of range\n", argv[0]);
        return 2;
    }
    if (!DrawImage(size).save(output, "PNG")) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 1;
    }
    return 0;
}
