// The page's own origin: an app-private URL scheme that serves the assets compiled into the
// program and nothing else.
#pragma once

#include <QUrl>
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

class PageSchemeHandler final : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
  public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace plumtide::shell
