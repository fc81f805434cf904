// The async runtime: one io_context served by a small pool of threads.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace plumtide {

class Runtime {
  public:
    explicit Runtime(unsigned threads = 2);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::any_io_executor executor() { return context_.get_executor(); }
    boost::asio::io_context& context() { return context_; }

    // Stops the threads; tasks still suspended are destroyed with the context.
    void stop();
    // Stops the threads, then destroys every task still suspended, with what it holds (sockets,
    // transfers and their threads), so none outlives the objects it uses. The executor stays
    // valid, but nothing posted to it runs any more.
    void shut_down();

  private:
    // An io_context whose pending work can be destroyed before the context itself.
    struct Context : boost::asio::io_context {
        using boost::asio::execution_context::shutdown;
    };

    Context context_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
};

// Completion handler for co_spawn: a task's escaped exception ends the task, never the process.
struct TaskDone {
    void operator()(std::exception_ptr) const noexcept {}
    template <typename T>
    void operator()(std::exception_ptr, T&&) const noexcept {}
};

}  // namespace plumtide
