// Entry point: one Link per user, then the start-up sequence, then the event loop.
#include <QApplication>
#include <QCoreApplication>
#include <cstdio>
#include <string>
#include <vector>

#include "config/app_identity.hpp"
#include "main/shell.hpp"
#include "main/single_instance.hpp"
#include "main/startup.hpp"
#include "main/window_role.hpp"
#include "runtime/runtime.hpp"

namespace {

using plumtide::shell::Shell;
using plumtide::shell::SingleInstance;

constexpr int start_failed = 1;

int fail_to_start() {
    std::fputs("failed to run Plumtide Link\n", stderr);
    return start_failed;
}

}  // namespace

int main(int argc, char** argv) {
    // Started by a running Link to hold its window: nothing of the Link's own start-up.
    if (const auto link_socket = plumtide::shell::window_role_socket()) {
        return plumtide::shell::run_window_role(argc, argv, *link_socket);
    }
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(
        QString::fromUtf8(plumtide::app_identifier.data(), plumtide::app_identifier.size()));
    QCoreApplication::setApplicationVersion(
        QString::fromUtf8(plumtide::app_version.data(), plumtide::app_version.size()));
    QGuiApplication::setDesktopFileName(QStringLiteral("plumtide-link"));
    // The Link lives in the tray: closing its window through the frame only hides it.
    QApplication::setQuitOnLastWindowClosed(false);

    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }

    const auto instance_dir = plumtide::shell::instance_directory();
    if (!instance_dir) {
        return fail_to_start();
    }
    SingleInstance instance(*instance_dir);
    switch (instance.claim(args)) {
        case SingleInstance::Role::HandedOver:
            return 0;
        case SingleInstance::Role::Failed:
            return fail_to_start();
        case SingleInstance::Role::First:
            break;
    }

    plumtide::Runtime runtime;
    int code = start_failed;
    {
        Shell shell(runtime, plumtide::shell::core_hooks());
        shell.build_window();
        if (!plumtide::shell::start_up(shell, instance, args)) {
            runtime.stop();
            return fail_to_start();
        }
        code = QApplication::exec();
        // No task may reach the shell once it is gone: the threads stop here, and the shell's
        // destructor destroys the tasks still suspended (and their transfers) before its members.
        runtime.stop();
    }
    return code;
}
