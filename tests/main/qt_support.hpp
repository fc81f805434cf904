// Helpers for the shell's tests: waiting with the event loop running, temporary folders, pages.
#pragma once

#include <stdlib.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QPixmap>
#include <QThread>
#include <QVariant>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace plumtide::shell::testing {

using namespace std::chrono_literals;

// Generous: the machine is small and shared; a passing wait returns as soon as it holds.
inline constexpr auto wait_limit = 60s;

inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = wait_limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// Lets the event loop run everything already queued.
inline void flush_events() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "plumtide-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Runs script in the page's main world and waits for its result.
inline QVariant eval_js(QWebEngineView* view, const QString& script) {
    QVariant result;
    bool done = false;
    view->page()->runJavaScript(script, [&](const QVariant& value) {
        result = value;
        done = true;
    });
    wait_until([&] { return done; });
    return result;
}

inline void save_screenshot(const QPixmap& picture, const char* name) {
    const std::filesystem::path dir(PLUMTIDE_SCREENSHOT_DIR);
    std::filesystem::create_directories(dir);
    picture.save(QString::fromStdString((dir / name).string()));
}

}  // namespace plumtide::shell::testing
