/*
 * Runs the window helper process. It adopts the socket inherited from the Link, builds a
 * fixed-size web view on the app's page, and relays between the page's web channel Bridge and the
 * Link. Page commands leave as "command" messages carrying an id, a name and key/value pairs. The
 * Link's "event", "answer", "show", "focus" and "hide" messages come back through read_messages
 * and handle. Showing the view, and hiding it other than spontaneously, is reported as "visible" 1
 * or 0. A closed socket ends the event loop with 0, and a broken message ends it with 1.
 */
#include "main/window_app.hpp"

#include <QApplication>
#include <QColor>
#include <QDropEvent>
#include <QEvent>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QLocalSocket>
#include <QPalette>
#include <QPixmap>
#include <QScreen>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <charconv>
#include <cstdio>
#include <memory>
#include <string>

#include "config/app_identity.hpp"
#include "main/bridge.hpp"
#include "main/page_scheme.hpp"
#include "main/tray_icons.hpp"
#include "main/window_frames.hpp"

namespace plumtide::shell {
namespace {

constexpr QColor window_background{9, 9, 11};
constexpr int window_width = 420;
constexpr int window_height = 560;

// Converts with the view's explicit length, so a view that is not NUL-terminated is still read
// whole.
QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Maps each WindowValue alternative to the QVariant the Bridge hands the page; WindowNull, the
// only alternative left after the three checks, becomes a variant holding nullptr.
QVariant to_variant(const WindowValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
        return qs(*text);
    }
    if (const auto* number = std::get_if<double>(&value)) {
        return *number;
    }
    if (const auto* flag = std::get_if<bool>(&value)) {
        return *flag;
    }
    return QVariant::fromValue(nullptr);
}

// qwebchannel.js from Qt's resources, then our invoke/listen wrapper.
QString bridge_script_source() {
    // A resource that cannot be opened is skipped. The newline keeps the second file from
    // continuing on the first one's last line.
    QString source;
    for (const char* path : {":/qtwebchannel/qwebchannel.js", ":/shell/page_bridge.js"}) {
        QFile file(QString::fromLatin1(path));
        if (file.open(QIODevice::ReadOnly)) {
            source += QString::fromUtf8(file.readAll());
            source += QLatin1Char('\n');
        }
    }
    return source;
}

// The window: whatever is dragged over it is refused before the web engine sees it, so a drop
// neither replaces the page nor types into it.
class PageView final : public QWebEngineView {
  public:
    PageView() { setAcceptDrops(false); }

  protected:
    void dragEnterEvent(QDragEnterEvent* event) override { event->ignore(); }
    void dragMoveEvent(QDragMoveEvent* event) override { event->ignore(); }
    void dragLeaveEvent(QDragLeaveEvent* event) override { event->ignore(); }
    void dropEvent(QDropEvent* event) override { event->ignore(); }
};

class WindowHelper final : public QObject {
  public:
    // Returns false only when the descriptor cannot be adopted. The signals are wired before the
    // window is built, and the closing read handles any bytes already waiting on the socket.
    bool start(int link_socket) {
        if (!socket_.setSocketDescriptor(link_socket)) {
            return false;
        }
        connect(&socket_, &QLocalSocket::readyRead, this, &WindowHelper::read_messages);
        // The Link has gone or put the window away for good: so does the helper.
        connect(&socket_, &QLocalSocket::disconnected, this, [] { QCoreApplication::exit(0); });
        build_window();
        read_messages();
        return true;
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        // Put away counts, minimised does not (the desktop hides a minimised window on its own).
        if (watched == view_.get() && event->type() == QEvent::Show) {
            send({"visible", "1"});
        } else if (watched == view_.get() && event->type() == QEvent::Hide &&
                   !event->spontaneous()) {
            send({"visible", "0"});
        }
        // Returning false lets the view still process every event; this filter only watches
        // view_'s show and hide.
        return false;
    }

  private:
    void build_window() {
        QWebEngineProfile* profile = QWebEngineProfile::defaultProfile();
        // The page scheme's handler goes on the default profile, which the AppPage created below
        // then uses.
        install_page_handler(profile);

        view_ = std::make_unique<PageView>();
        // The page is parented to view_, so Qt deletes it together with the view.
        auto* page = new AppPage(profile, view_.get());
        view_->setPage(page);
        QWebEngineSettings* settings = page->settings();
        // Qt refuses navigator.clipboard.readText() without both; the paste button needs it.
        settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, true);
        settings->setAttribute(QWebEngineSettings::JavascriptCanPaste, true);
        // A drop that reaches the engine all the same (as one from the page itself) loads nothing.
        settings->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
        view_->setWindowTitle(qs(product_name));
        // window_mark is read as a square RGBA8888 image of window_icon_size pixels, 4 bytes per
        // pixel. For a side of 32, that is 128 bytes per row.
        view_->setWindowIcon(QIcon(
            QPixmap::fromImage(QImage(icons::window_mark.data(), window_icon_size, window_icon_size,
                                      window_icon_size * 4, QImage::Format_RGBA8888))));
        view_->setFixedSize(window_width, window_height);
        QPalette palette = view_->palette();
        palette.setColor(QPalette::Window, window_background);
        view_->setPalette(palette);
        view_->setAutoFillBackground(true);
        page->setBackgroundColor(window_background);
        // Centres the window on the primary screen's available area; with no primary screen, the
        // window keeps its default position.
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame(QPoint(0, 0), view_->size());
            frame.moveCenter(screen->availableGeometry().center());
            view_->move(frame.topLeft());
        }
        view_->installEventFilter(this);

        // Each page command becomes one message: "command", the id as decimal text, the command
        // name, then every argument's key and its value flattened with QVariant::toString. For
        // example, id 7, "copy" and {text: "hi"} become command, 7, copy, text, hi. The second
        // callback reports whether the page's current URL is the app page, as is_page_url judges
        // it.
        bridge_ = new Bridge(
            [this](int id, const QString& command, const QVariantMap& args) {
                WindowMessage message{"command", std::to_string(id), command.toStdString()};
                for (auto it = args.begin(); it != args.end(); ++it) {
                    message.push_back(it.key().toStdString());
                    message.push_back(it.value().toString().toStdString());
                }
                send(message);
            },
            [page] { return is_page_url(page->url()); }, this);
        // Channel and bridge are both parented to the helper, so Qt owns and deletes them.
        channel_ = new QWebChannel(this);
        channel_->registerObject(QString::fromLatin1(bridge_object_name), bridge_);
        page->setWebChannel(channel_);

        QWebEngineScript script;
        script.setName(QStringLiteral("plumtide-bridge"));
        script.setSourceCode(bridge_script_source());
        // Injected at document creation, into the main world and the top frame only: the page's
        // own scripts find the channel and wrapper already defined, while subframes get neither.
        script.setInjectionPoint(QWebEngineScript::DocumentCreation);
        script.setWorldId(QWebEngineScript::MainWorld);
        script.setRunsOnSubFrames(false);
        page->scripts().insert(script);

        // Not loadStarted: a refused navigation starts loading too, while the old document stays.
        connect(page, &AppPage::page_replacing, bridge_, &Bridge::page_loading);
        view_->setUrl(page_url());
        // Until the hidden view has drawn once, the web engine's compositor waits for its first
        // picture and asks for a new frame 60 times a second while the window stays unopened.
        connect(page, &QWebEnginePage::loadFinished, this, [this] {
            if (!view_->isVisible()) {
                (void)view_->grab();
            }
        });
    }

    void send(const WindowMessage& message) {
        socket_.write(QByteArray::fromStdString(encode_window_message(message)));
    }

    // Appends what arrived and decodes as many whole messages as the buffer holds; a partial
    // message stays in received_ for the next readyRead. Consumed bytes are erased once, after the
    // loop. For example, with a complete 20-byte message followed by 6 bytes of the next, at
    // becomes 20, the loop stops on WindowNeedMore, and 6 bytes remain.
    void read_messages() {
        received_ += socket_.readAll().toStdString();
        std::size_t at = 0;
        while (true) {
            auto decoded = decode_window_message(std::string_view(received_).substr(at));
            if (std::holds_alternative<WindowNeedMore>(decoded)) {
                break;
            }
            auto* message = std::get_if<WindowDecoded>(&decoded);
            // A malformed frame, or a message that handle refuses, ends the helper with exit code
            // 1; the rest of the buffer is dropped.
            if (message == nullptr || !handle(message->fields)) {
                std::fputs("window helper: broken message from the Link\n", stderr);
                QCoreApplication::exit(1);
                return;
            }
            at += message->consumed;
        }
        received_.erase(0, at);
    }

    bool handle(const WindowMessage& fields) {
        // fields[0] always exists, because decode_window_message never yields an empty message.
        // Each kind is accepted only with its exact field count. An unknown kind, a wrong count or
        // an undecodable value falls through to false.
        const std::string& kind = fields[0];
        if (kind == "event" && fields.size() == 3) {
            auto value = decode_window_value(fields[2]);
            if (auto* good = std::get_if<WindowValue>(&value)) {
                bridge_->send_event(qs(fields[1]), to_variant(*good));
                return true;
            }
        } else if (kind == "answer" && fields.size() == 4) {
            int id = 0;
            const auto& text = fields[1];
            // The id must be the whole text as a decimal that fits an int, so "12x" and
            // out-of-range numbers are refused. ok is true only for "1".
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
            auto value = decode_window_value(fields[3]);
            auto* good = std::get_if<WindowValue>(&value);
            if (error == std::errc{} && end == text.data() + text.size() && good != nullptr) {
                bridge_->answer(id, fields[2] == "1", to_variant(*good));
                return true;
            }
        } else if (kind == "show" && fields.size() == 1) {
            // Raising and activating as well brings a window that is already visible to the front.
            view_->show();
            view_->raise();
            view_->activateWindow();
            return true;
        } else if (kind == "focus" && fields.size() == 1) {
            // Focus only: a hidden window stays hidden.
            if (view_->isVisible()) {
                view_->raise();
                view_->activateWindow();
            }
            return true;
        } else if (kind == "hide" && fields.size() == 1) {
            view_->hide();
            return true;
        }
        return false;
    }

    QLocalSocket socket_;
    // Bytes read from the socket that do not yet form a whole message.
    std::string received_;
    std::unique_ptr<QWebEngineView> view_;
    QWebChannel* channel_ = nullptr;
    Bridge* bridge_ = nullptr;
};

}  // namespace
}  // namespace plumtide::shell

// Returns 1 when the socket cannot be adopted; otherwise returns exec's exit code, which is 0 when
// the Link disconnects and 1 after a broken message.
int plumtide_window_main(int argc, char** argv, int link_socket) {
    using namespace plumtide;
    // The page's own scheme must be known before the application object exists.
    shell::register_page_scheme();
    // Qt WebEngine needs this attribute set before the application object is constructed.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(
        QString::fromUtf8(app_identifier.data(), static_cast<qsizetype>(app_identifier.size())));
    QCoreApplication::setApplicationVersion(
        QString::fromUtf8(app_version.data(), static_cast<qsizetype>(app_version.size())));
    QGuiApplication::setDesktopFileName(QStringLiteral("plumtide-link"));
    // Closing the window through its frame only hides it; the Link decides when the helper ends.
    QApplication::setQuitOnLastWindowClosed(false);
    shell::WindowHelper helper;
    if (!helper.start(link_socket)) {
        std::fputs("window helper: no socket to the Link\n", stderr);
        return 1;
    }
    return QApplication::exec();
}
