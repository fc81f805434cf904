// Build step: writes the application icon as PNG files, one per size of the desktop's icon theme.
#include <QImage>
#include <QString>
#include <cstdio>
#include <string>

#include "main/icon_art.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR SIZE...\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    for (int i = 2; i < argc; ++i) {
        const int size = std::stoi(argv[i]);
        const auto pixels = plumtide::shell::art::draw_icon(size, std::nullopt);
        const QImage image(pixels.data(), size, size, size * 4, QImage::Format_RGBA8888);
        const QString file = folder + QStringLiteral("/%1.png").arg(size);
        if (!image.save(file, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
