/*
 * Reads each built-in icon size from the program's resources and hands them all to install_icon at
 * once. It gives up before installing anything when any size cannot be opened.
 */
#include "main/app_icon.hpp"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <vector>

#include "main/desktop_entry.hpp"

namespace plumtide::shell {

bool install_app_icon(const DesktopPlaces& places) {
    // Held here so the views below stay valid while they are written.
    std::vector<QByteArray> files;
    std::vector<IconImage> images;
    files.reserve(app_icon_sizes.size());
    for (const int size : app_icon_sizes) {
        QFile resource(QStringLiteral(":/app-icon/%1.png").arg(size));
        if (!resource.open(QIODevice::ReadOnly)) {
            return false;
        }
        const QByteArray& png = files.emplace_back(resource.readAll());
        images.push_back({size, {png.constData(), static_cast<std::size_t>(png.size())}});
    }
    // True only when install_icon's result tests false.
    return !install_icon(places, images);
}

}  // namespace plumtide::shell
