// make_icon: draws the application's icon from the window's board picture.
// The picture's key colour (its bottom-left pixel, as in the window) becomes
// transparent, the board is cut out of the frame around it and centred on a
// square canvas of each size asked for.
//
//   make_icon PICTURE OUTPUT_DIR NAME SIZE ...
//
// writes OUTPUT_DIR/SIZExSIZE/apps/NAME.png, the layout of an icon theme.
#include <QDir>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QTextStream>

namespace {

QImage withTransparentKeyColour(const QImage &picture)
{
    QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    const QRgb key = image.pixel(0, image.height() - 1);
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (line[x] == key)
                line[x] = qRgba(0, 0, 0, 0);
        }
    }
    return image;
}

QRect opaqueBounds(const QImage &image)
{
    QRect bounds;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) != 0)
                bounds |= QRect(x, y, 1, 1);
        }
    }
    return bounds;
}

QImage squareIcon(const QImage &board, int size)
{
    const QImage scaled = board.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QImage icon(size, size, QImage::Format_ARGB32);
    icon.fill(Qt::transparent);
    QPainter painter(&icon);
    painter.drawImage((size - scaled.width()) / 2, (size - scaled.height()) / 2, scaled);
    return icon;
}

int fail(const QString &message)
{
    QTextStream(stderr) << "make_icon: " << message << '\n';
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 5)
        return fail(QStringLiteral("usage: make_icon PICTURE OUTPUT_DIR NAME SIZE ..."));
    const QString pictureFile = QString::fromLocal8Bit(argv[1]);
    const QDir outputDir(QString::fromLocal8Bit(argv[2]));
    const QString name = QString::fromLocal8Bit(argv[3]);

    QImageReader reader(pictureFile);
    const QImage picture = reader.read();
    if (picture.isNull())
        return fail(QStringLiteral("cannot read the picture %1: %2").arg(pictureFile, reader.errorString()));
    const QImage transparent = withTransparentKeyColour(picture);
    const QRect bounds = opaqueBounds(transparent);
    if (bounds.isEmpty())
        return fail(QStringLiteral("%1 holds only its key colour: there is nothing to draw").arg(pictureFile));
    const QImage board = transparent.copy(bounds);

    for (int i = 4; i < argc; ++i) {
        bool valid = false;
        const int size = QString::fromLocal8Bit(argv[i]).toInt(&valid);
        if (!valid || size < 1 || size > 1024)
            return fail(QStringLiteral("icon size '%1' is not a whole number of pixels from 1 to 1024").arg(argv[i]));
        const QString folder = QStringLiteral("%1x%1/apps").arg(size);
        const QString file = outputDir.filePath(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
        if (!outputDir.mkpath(folder) || !squareIcon(board, size).save(file))
            return fail(QStringLiteral("cannot write %1: check that its folder is writable").arg(file));
    }
    return 0;
}
