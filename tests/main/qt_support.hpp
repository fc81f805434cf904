// Helpers for the shell's tests: waiting with the event loop running, temporary folders, the
// window helper's page and window.
#pragma once

#include <stdlib.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QProcess>
#include <QTcpServer>
#include <QThread>
#include <QVariant>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace plumtide::shell::testing {

using namespace std::chrono_literals;

// Generous: the machine is small and shared; a passing wait returns as soon as it holds.
inline constexpr auto wait_limit = 60s;

// Polls done() and, while it is false, runs the Qt event loop for up to 20 ms and then sleeps 5
// ms, so process, socket and timer signals are delivered while the test waits. A condition that
// already holds returns true at once, with no events processed. False comes back only when done()
// failed after the deadline passed.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = wait_limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // Test code runs on the main thread, so without this call nothing queued there would run,
        // and a QProcess state change or an incoming connection would never be observed.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// Lets the event loop run everything already queued.
inline void flush_events() {
    // Five short passes of up to 10 ms each, so events posted by handlers in one pass still get a
    // turn in the next. A chain longer than that is not promised to finish.
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

// Owns a fresh folder under the system temp directory, made by mkdtemp and removed with everything
// in it on destruction. Copying is deleted so two objects never remove the same folder.
class TempDir {
  public:
    TempDir() {
        // mkdtemp rewrites the trailing XXXXXX inside the buffer it is given, which is why the
        // pattern is a mutable std::string and not a literal.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "plumtide-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// A loopback port nobody listens on now.
inline std::uint16_t free_port() {
    // Listening with no port given lets the system pick a free loopback port. The number is read
    // back, and the listener closes when probe leaves scope.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

// The window helper's page through the web engine's DevTools port, which the test opens by
// setting QTWEBENGINE_REMOTE_DEBUGGING before the helper starts (test environment only).
class DevToolsPage {
  public:
    // The app's page on the port, once a helper serves it; nothing before the limit.
    static std::unique_ptr<DevToolsPage> open(std::uint16_t port,
                                              std::chrono::milliseconds limit = wait_limit) {
        std::unique_ptr<DevToolsPage> page;
        // Each poll tries to list the targets and connect. Until the helper opens the port, or
        // while its page is not listed yet, connecting throws or finds nothing, and the poll
        // simply runs again. A null pointer comes back once the limit passes.
        wait_until(
            [&] {
                try {
                    if (auto target = page_target(port)) {
                        page.reset(new DevToolsPage(port, *target));
                    }
                } catch (const std::exception&) {
                    // The constructor may throw during connect or handshake. Resetting keeps page
                    // null, so wait_until keeps polling.
                    page.reset();
                }
                return page != nullptr;
            },
            limit);
        return page;
    }

    // Evaluates script in the page; an invalid value when it threw or the page is gone.
    QVariant eval(const QString& script) {
        // returnByValue makes DevTools serialise the result into the reply's "value" field instead
        // of returning a remote object reference.
        QJsonObject params{{"expression", script}, {"returnByValue", true}};
        const QJsonObject reply = call(QStringLiteral("Runtime.evaluate"), params);
        // call() also returns an exceptionDetails object when the socket fails, so a script error
        // and a lost page both give an invalid QVariant.
        if (reply.contains(QStringLiteral("exceptionDetails"))) {
            return {};
        }
        return reply.value(QStringLiteral("result"))
            .toObject()
            .value(QStringLiteral("value"))
            .toVariant();
    }

    // The page as drawn, as PNG bytes.
    QByteArray screenshot() {
        const QJsonObject reply =
            call(QStringLiteral("Page.captureScreenshot"), {{"format", "png"}});
        // The image arrives base64-encoded in "data". A reply without it decodes to an empty
        // array.
        return QByteArray::fromBase64(reply.value(QStringLiteral("data")).toString().toLatin1());
    }

  private:
    using Tcp = boost::asio::ip::tcp;

    // io_ is declared before socket_, so it is constructed first and can be handed to the stream
    // here. A TCP connect comes first, then the WebSocket handshake on the target's path.
    DevToolsPage(std::uint16_t port, const std::string& path) : socket_(io_) {
        Tcp::resolver resolver(io_);
        boost::asio::connect(socket_.next_layer(),
                             resolver.resolve("127.0.0.1", std::to_string(port)));
        socket_.handshake("127.0.0.1:" + std::to_string(port), path);
    }

    // The path of the app's page's debugging socket, when the port lists it.
    static std::optional<std::string> page_target(std::uint16_t port) {
        namespace http = boost::beast::http;
        boost::asio::io_context io;
        Tcp::socket socket(io);
        Tcp::resolver resolver(io);
        boost::asio::connect(socket, resolver.resolve("127.0.0.1", std::to_string(port)));
        // An HTTP/1.1 GET of /json/list, which DevTools answers with a JSON array of its debugging
        // targets.
        http::request<http::empty_body> request(http::verb::get, "/json/list", 11);
        request.set(http::field::host, "127.0.0.1");
        http::write(socket, request);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        const auto list = QJsonDocument::fromJson(QByteArray::fromStdString(response.body()));
        for (const auto& entry : list.array()) {
            const QJsonObject target = entry.toObject();
            if (target.value(QStringLiteral("type")).toString() == QLatin1String("page") &&
                target.value(QStringLiteral("url")).toString() ==
                    QLatin1String("plumtide-app://link/index.html")) {
                const QString socket_url =
                    target.value(QStringLiteral("webSocketDebuggerUrl")).toString();
                const auto path_at = socket_url.indexOf(QLatin1Char('/'), 5 + 2);
                return socket_url.mid(path_at).toStdString();
            }
        }
        return std::nullopt;
    }

    // Sends a JSON message with a fresh id, then reads frames until one carries that id. DevTools
    // events and other replies in between are dropped. Any exception is turned into an
    // exceptionDetails object, so callers see failure in one shape.
    QJsonObject call(const QString& method, const QJsonObject& params) {
        const int id = next_id_++;
        const QJsonObject message{{"id", id}, {"method", method}, {"params", params}};
        try {
            // Frames are sent as text, since the DevTools protocol exchanges JSON text.
            socket_.text(true);
            socket_.write(boost::asio::buffer(QJsonDocument(message).toJson().toStdString()));
            while (true) {
                boost::beast::flat_buffer buffer;
                socket_.read(buffer);
                const auto reply = QJsonDocument::fromJson(
                    QByteArray::fromStdString(boost::beast::buffers_to_string(buffer.data())));
                // Events carry no id, and a missing id reads as 0 through toInt. Ids start at 1,
                // so an event is never taken for the reply.
                if (reply.object().value(QStringLiteral("id")).toInt() == id) {
                    return reply.object().value(QStringLiteral("result")).toObject();
                }
            }
        } catch (const std::exception&) {
            return {{"exceptionDetails", true}};
        }
    }

    boost::asio::io_context io_;
    boost::beast::websocket::stream<Tcp::socket> socket_;
    int next_id_ = 1;
};

// The first top-level window of that name on the test's X server, as xwininfo tells it.
struct XWindow {
    bool viewable = false;
    int width = 0;
    int height = 0;
};
// Runs xwininfo for the name and waits up to a minute. A nonzero exit or empty output means no
// such window. Width and height come from the "Width:" and "Height:" lines.
inline std::optional<XWindow> x_window(const QString& name) {
    QProcess xwininfo;
    xwininfo.start(QStringLiteral("xwininfo"), {QStringLiteral("-name"), name});
    xwininfo.waitForFinished(60000);
    const QString text = QString::fromUtf8(xwininfo.readAllStandardOutput());
    if (xwininfo.exitCode() != 0 || text.isEmpty()) {
        return std::nullopt;
    }
    // Takes the rest of the line after the label, trimmed and read as an integer. "  Width: 800\n"
    // gives 800. A missing label or text that is not a number gives 0.
    auto number = [&](const QString& label) {
        const auto at = text.indexOf(label);
        return at < 0
                   ? 0
                   : text.mid(at + label.size()).section(QLatin1Char('\n'), 0, 0).trimmed().toInt();
    };
    return XWindow{text.contains(QLatin1String("Map State: IsViewable")),
                   number(QStringLiteral("Width:")), number(QStringLiteral("Height:"))};
}

// Saves into PLUMTIDE_SCREENSHOT_DIR, created first if needed. QPixmap::save picks the image
// format from the extension of name.
inline void save_screenshot(const QPixmap& picture, const char* name) {
    const std::filesystem::path dir(PLUMTIDE_SCREENSHOT_DIR);
    std::filesystem::create_directories(dir);
    picture.save(QString::fromStdString((dir / name).string()));
}

inline void save_screenshot(const QByteArray& png, const char* name) {
    QPixmap picture;
    // Decodes the PNG bytes, for example those returned by DevToolsPage::screenshot, into a pixmap
    // before saving.
    picture.loadFromData(png, "PNG");
    save_screenshot(picture, name);
}

}  // namespace plumtide::shell::testing
