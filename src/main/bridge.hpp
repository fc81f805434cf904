// The page's side door into the shell: commands in (`invoke`, answered by id), events out.
// Registered on the page's web channel as the object `link`.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <utility>
#include <vector>

namespace plumtide::shell {

inline constexpr char bridge_object_name[] = "link";

class Bridge final : public QObject {
    Q_OBJECT
  public:
    using CommandHandler = std::function<void(int id, const QString& command, const QVariantMap&)>;
    // Whether the document now in the page is the app's own; any other is neither heard nor told.
    using PageCheck = std::function<bool()>;

    Bridge(CommandHandler handler, PageCheck own_page, QObject* parent = nullptr);

    // Called by the page.
    Q_INVOKABLE void invoke(int id, const QString& command, const QVariantMap& args);
    // The page has its listeners in place; events held back until now are delivered, in order.
    Q_INVOKABLE void ready();

    void answer(int id, bool ok, const QVariant& value);
    // Held back while the page is (re)loading, so an event sent early is not lost.
    void send_event(const QString& name, const QVariant& payload);
    // A new document is loading: hold events back until it says it is ready.
    void page_loading();

  Q_SIGNALS:
    void answered(int id, bool ok, const QVariant& value);
    void published(const QString& name, const QVariant& payload);

  private:
    CommandHandler handler_;
    PageCheck own_page_;
    bool page_ready_ = false;
    std::vector<std::pair<QString, QVariant>> held_;
};

}  // namespace plumtide::shell
