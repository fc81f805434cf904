#include "main/startup.hpp"

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "config/settings.hpp"
#include "main/app_icon.hpp"
#include "main/desktop_entry.hpp"
#include "main/link_url.hpp"
#include "main/package_mode.hpp"
#include "main/shell.hpp"
#include "main/single_instance.hpp"
#include "runtime/timings.hpp"

namespace plumtide::shell {
namespace {

// Taken at start-up and held until the process ends, so a headless Link never serves the same
// settings folder at once.
std::optional<config::SettingsLock> settings_lock;

// What the desktop should start: the AppImage file when we run from one (the executable inside
// is on a mount that goes away with this process), else this executable.
std::filesystem::path running_executable() {
    if (const char* appimage = std::getenv("APPIMAGE"); appimage != nullptr && *appimage != '\0') {
        std::filesystem::path image(appimage);
        std::error_code ec;
        if (image.is_absolute() && std::filesystem::is_regular_file(image, ec)) {
            return image;
        }
    }
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return QCoreApplication::applicationFilePath().toStdString();
    }
    return path;
}

}  // namespace

bool start_up(Shell& shell, SingleInstance& instance, const std::vector<std::string>& args) {
    const auto places = desktop_places();
    const auto executable = running_executable();
    // A package brings the handler entry and the icon, and its updates come with the system's.
    const bool packaged = installed_from_package(executable);
    if (packaged && places) {
        (void)remove_own_handler_entry(*places);
    }
    // 1. The `plumtide` URL scheme, for this user.
    if (!places ||
        (packaged ? choose_default_handler(*places) : register_url_scheme(*places, executable))) {
        return false;
    }
    // The icon both entries name; without it they only lack a picture.
    if (!packaged) {
        (void)install_app_icon(*places);
    }
    // 2. Menu and tray icon.
    shell.build_tray(packaged ? Updates::ByThePackageManager : Updates::ByTheLink);
    // 3. Start at log-on; the Link runs even when this cannot be written.
    (void)enable_autostart(*places, executable);
    // 4. The settings directory.
    const auto settings_dir = config::settings_directory();
    if (!settings_dir) {
        return false;
    }
    // Only a Link serving the folder stops this one; a folder that cannot be made leaves the
    // Link running as before, without the lock.
    settings_lock.reset();
    auto lock = config::lock_settings_folder(
        *settings_dir,
        std::chrono::duration_cast<std::chrono::milliseconds>(Timings{}.settings_lock_wait));
    if (lock) {
        settings_lock.emplace(std::move(*lock));
    } else if (lock.error() == std::errc::resource_unavailable_try_again) {
        std::fprintf(stderr, "another Plumtide Link is using the settings folder %s\n",
                     settings_dir->c_str());
        return false;
    }
    // 5., 6. The pairing state, then the tray state under management.
    const bool paired = config::is_paired(*settings_dir);
    shell.manage(*settings_dir);
    // 7.
    if (paired) {
        shell.set_status(LinkStatus::NotStarted);
        shell.start_connection();
    }
    // 8. Later hand-overs.
    QObject::connect(&instance, &SingleInstance::arguments_received, &shell,
                     &Shell::handle_second_start);
    // 9. The URLs of this start.
    for (const auto& url : link_urls(args)) {
        shell.handle_link_url(url);
    }
    // 10. Update checks: one now, then one every period.
    shell.set_instance(&instance);
    if (!packaged) {
        shell.start_update_timer();
    }
    return true;
}

}  // namespace plumtide::shell
