// The page's own origin: an app-private URL scheme that serves the assets compiled into the
// program and nothing else.
#pragma once

#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>

class QWebEngineProfile;

namespace plumtide::shell {

inline constexpr char page_scheme[] = "plumtide-app";
inline constexpr char page_host[] = "link";

// Must run before the application object exists.
void register_page_scheme();

// Serves the compiled-in page on the profile (once per profile).
void install_page_handler(QWebEngineProfile* profile);

QUrl page_url();
// Whether url is the app's own page (query and fragment aside).
bool is_page_url(const QUrl& url);

// The window's page: it loads the app's own page and nothing else, so no other document ever
// reaches the bridge.
class AppPage final : public QWebEnginePage {
    Q_OBJECT
  public:
    explicit AppPage(QWebEngineProfile* profile, QObject* parent = nullptr);

  Q_SIGNALS:
    // The app's page is about to be (re)loaded: the document listening now goes away.
    void page_replacing();

  protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool main_frame) override;
};

class PageSchemeHandler final : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
  public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace plumtide::shell
