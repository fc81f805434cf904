/*
 * Stands in for the shell by turning each App call into a string appended to calls_ under mutex_,
 * and keeping statuses a second time as values in statuses_. start_connection and
 * restart_connection record themselves first and then run an optional hook, so a test can attach
 * real connection control.
 */
#include "support/recorder_app.hpp"

#include <algorithm>

namespace plumtide::test {

std::string status_call(LinkStatus status) {
    // Uses the enum's integer value; a status whose value is 2 becomes "status:2".
    return "status:" + std::to_string(static_cast<int>(status));
}

RecorderApp::RecorderApp(std::filesystem::path settings_dir)
    : settings_dir_(std::move(settings_dir)) {}

void RecorderApp::set_status(LinkStatus status) {
    // Both lists change under one lock, so calls() and statuses() never disagree about order.
    std::lock_guard lock(mutex_);
    statuses_.push_back(status);
    calls_.push_back(status_call(status));
}

void RecorderApp::show_view(std::string_view view) {
    record("view:" + std::string(view));
}

void RecorderApp::emit(std::string_view event, EventPayload) {
    record("emit:" + std::string(event));
}

void RecorderApp::start_connection() {
    record("start_connection");
    // record() has already released the lock, so the hook may call back into this recorder without
    // deadlocking on the non-recursive mutex.
    if (on_start_connection) {
        on_start_connection(*this);
    }
}

void RecorderApp::restart_connection() {
    record("restart_connection");
    if (on_restart_connection) {
        on_restart_connection(*this);
    }
}

std::vector<std::string> RecorderApp::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<LinkStatus> RecorderApp::statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
}

std::size_t RecorderApp::count(const std::string& call) const {
    std::lock_guard lock(mutex_);
    // Counts only exact matches, so "view:main" does not match "view:main2".
    return static_cast<std::size_t>(std::ranges::count(calls_, call));
}

void RecorderApp::record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

}  // namespace plumtide::test
