/*
 * Connects the page to the shell: commands from the page go to the handler, while answers and
 * events leave as signals. Commands, ready() and events first ask own_page_, so a document that is
 * not the app's own is ignored. Events sent before the page calls ready() are queued, up to a
 * limit, and delivered on ready().
 */
#include "main/bridge.hpp"

namespace plumtide::shell {
namespace {

constexpr std::size_t max_held_events = 256;

}  // namespace

Bridge::Bridge(CommandHandler handler, PageCheck own_page, QObject* parent)
    : QObject(parent), handler_(std::move(handler)), own_page_(std::move(own_page)) {
    setObjectName(QString::fromLatin1(bridge_object_name));
}

void Bridge::invoke(int id, const QString& command, const QVariantMap& args) {
    if (!own_page_()) {
        return;
    }
    handler_(id, command, args);
}

void Bridge::ready() {
    if (!own_page_()) {
        return;
    }
    page_ready_ = true;
    // The queue is emptied before emitting, so an event sent during delivery goes straight out
    // instead of into the queue being read.
    auto held = std::exchange(held_, {});
    for (auto& [name, payload] : held) {
        Q_EMIT published(name, payload);
    }
}

void Bridge::answer(int id, bool ok, const QVariant& value) {
    Q_EMIT answered(id, ok, value);
}

void Bridge::send_event(const QString& name, const QVariant& payload) {
    if (!page_ready_ || !own_page_()) {
        // A page that never loads must not make the shell hoard download progress for ever.
        if (held_.size() == max_held_events) {
            held_.erase(held_.begin());
        }
        held_.emplace_back(name, payload);
        return;
    }
    Q_EMIT published(name, payload);
}

void Bridge::page_loading() {
    // Events sent from now on are held until the new document calls ready().
    page_ready_ = false;
}

}  // namespace plumtide::shell
