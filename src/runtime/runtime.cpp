/*
 * Runs one io_context on a pool of threads. The work guard keeps run() from returning while idle,
 * until stop releases it, stops the context and joins each thread.
 */
#include "runtime/runtime.hpp"

namespace plumtide {

Runtime::Runtime(unsigned threads) : work_(boost::asio::make_work_guard(context_)) {
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([this] { context_.run(); });
    }
}

Runtime::~Runtime() {
    stop();
}

void Runtime::stop() {
    work_.reset();
    context_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) {
            t.join();
        }
    }
    threads_.clear();
}

void Runtime::shut_down() {
    stop();
    context_.shutdown();
}

}  // namespace plumtide
