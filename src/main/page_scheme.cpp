#include "main/page_scheme.hpp"

#include <QBuffer>
#include <QFile>
#include <QWebEngineProfile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <array>
#include <utility>

namespace plumtide::shell {
namespace {

// Every asset the page may load, with its type; any other path is not found.
constexpr std::array<std::pair<const char*, const char*>, 4> page_assets{{
    {"/index.html", "text/html"},
    {"/app.css", "text/css"},
    {"/app.js", "text/javascript"},
    {"/space-grotesk.woff2", "font/woff2"},
}};

}  // namespace

void register_page_scheme() {
    QWebEngineUrlScheme scheme(page_scheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                    QWebEngineUrlScheme::LocalAccessAllowed);
    QWebEngineUrlScheme::registerScheme(scheme);
}

void install_page_handler(QWebEngineProfile* profile) {
    if (profile->urlSchemeHandler(page_scheme) == nullptr) {
        profile->installUrlSchemeHandler(page_scheme, new PageSchemeHandler(profile));
    }
}

QUrl page_url() {
    return QUrl(QStringLiteral("%1://%2/index.html")
                    .arg(QLatin1String(page_scheme), QLatin1String(page_host)));
}

bool is_page_url(const QUrl& url) {
    return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment) == page_url();
}

AppPage::AppPage(QWebEngineProfile* profile, QObject* parent) : QWebEnginePage(profile, parent) {}

bool AppPage::acceptNavigationRequest(const QUrl& url, NavigationType /*type*/, bool main_frame) {
    // Links, scripts, drops and redirects alike: anything but our own page in the main frame is
    // refused, and the page stays as it is. Exact, so no fragment or query leaves the document in
    // place while the bridge waits for a new one.
    if (!main_frame || url != page_url()) {
        return false;
    }
    Q_EMIT page_replacing();
    return true;
}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (job->requestMethod() != "GET" || url.host() != QLatin1String(page_host)) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    const QString path = url.path();
    for (const auto& [asset, type] : page_assets) {
        if (path == QLatin1String(asset)) {
            QFile file(QStringLiteral(":/ui") + path);
            if (!file.open(QIODevice::ReadOnly)) {
                break;
            }
            // The job owns the buffer: it is read on another thread until the job goes away.
            auto* body = new QBuffer(job);
            body->setData(file.readAll());
            job->reply(type, body);
            return;
        }
    }
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
}

}  // namespace plumtide::shell
