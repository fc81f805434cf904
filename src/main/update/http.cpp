#include "main/update/http.hpp"

#include <curl/curl.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect_pipe.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/writable_pipe.hpp>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

namespace plumtide::update {
namespace {

namespace asio = boost::asio;

constexpr long max_redirects = 10;
// How long the transfer thread sleeps at most between looks at its stop flag; a stop also
// wakes it at once.
constexpr int poll_ms = 1000;

struct EasyFree {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiFree {
    void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// One GET, driven by a multi handle on its own thread so that stop() interrupts any wait.
class Transfer {
  public:
    Transfer(const HttpGet& request, ChunkHandler on_chunk)
        : on_chunk_(std::move(on_chunk)), body_limit_(request.body_limit) {
        init_curl_once();
        easy_.reset(curl_easy_init());
        multi_.reset(curl_multi_init());
        if (!easy_ || !multi_) {
            return;
        }
        const auto stall_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(request.stall_limit).count();
        const long stall_s = std::max<long>(1, static_cast<long>((stall_ms + 999) / 1000));
        const auto total_ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(request.time_limit).count());
        const auto max_size = static_cast<curl_off_t>(
            std::min<std::uint64_t>(request.body_limit, std::numeric_limits<curl_off_t>::max()));
        headers_.reset(curl_slist_append(nullptr, ("Accept: " + request.accept).c_str()));
        CURL* h = easy_.get();
        bool ok = headers_ != nullptr;
        ok = ok && curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) == CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get()) == CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str()) == CURLE_OK;
        // Only HTTPS, also after a redirect: the document and the download must come over TLS.
        ok = ok && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_MAXREDIRS, max_redirects) == CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(stall_ms)) ==
                       CURLE_OK;
        // A transfer that stalls ends as a failure, so a silent host cannot hold an install.
        ok = ok && curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_s) == CURLE_OK;
        // ...and neither can one that keeps sending a little.
        ok = ok && curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total_ms) == CURLE_OK;
        // An announced body above the limit is refused before it comes.
        ok = ok && curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, max_size) == CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text_) == CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_write) == CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_WRITEDATA, this) == CURLE_OK;
        if (request.ca_file) {
            ok = ok && curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file->c_str()) == CURLE_OK;
        }
        ready_ = ok && curl_multi_add_handle(multi_.get(), h) == CURLM_OK;
    }

    ~Transfer() {
        stop();
        if (ready_) {
            curl_multi_remove_handle(multi_.get(), easy_.get());
        }
    }

    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    bool ready() const { return ready_; }

    // Runs the transfer; `done` is called on the transfer's thread when it has ended.
    void start(std::function<void()> done) {
        thread_ = std::thread([this, done = std::move(done)] {
            run();
            done();
        });
    }

    void stop() {
        if (thread_.joinable()) {
            stopping_ = true;
            curl_multi_wakeup(multi_.get());
            thread_.join();
        }
    }

    // After the thread has ended.
    std::expected<HttpAnswer, std::string> result() {
        if (!finished_) {
            return std::unexpected(std::string("transfer stopped"));
        }
        if (refused_status_ != 0) {
            return HttpAnswer{refused_status_, {}};
        }
        if (too_large_) {
            return std::unexpected(std::string("body larger than ") + std::to_string(body_limit_) +
                                   " bytes");
        }
        if (code_ != CURLE_OK) {
            return std::unexpected(error_text_[0] != '\0' ? std::string(error_text_)
                                                          : std::string(curl_easy_strerror(code_)));
        }
        long status = 0;
        curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
        if (!is_success(status)) {
            body_.clear();
        }
        return HttpAnswer{status, std::move(body_)};
    }

  private:
    static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
        return static_cast<Transfer*>(user)->write(data, size * count);
    }

    std::size_t write(const char* data, std::size_t length) {
        if (stopping_) {
            return CURL_WRITEFUNC_ERROR;
        }
        long status = 0;
        curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status);
        if (!is_success(status)) {
            // Nobody reads a failure's body: end the transfer here.
            refused_status_ = status;
            return CURL_WRITEFUNC_ERROR;
        }
        curl_off_t total = -1;
        curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        // Refused before anything is kept when announced, else as soon as it grows too large.
        if ((total >= 0 && static_cast<std::uint64_t>(total) > body_limit_) ||
            length > body_limit_ - body_.size()) {
            too_large_ = true;
            return CURL_WRITEFUNC_ERROR;
        }
        try {
            body_.append(data, length);
            if (on_chunk_) {
                on_chunk_(length, total >= 0 ? std::optional<std::uint64_t>(
                                                   static_cast<std::uint64_t>(total))
                                             : std::nullopt);
            }
        } catch (...) {
            return CURL_WRITEFUNC_ERROR;
        }
        return length;
    }

    void run() {
        int running = 1;
        while (!stopping_) {
            if (curl_multi_perform(multi_.get(), &running) != CURLM_OK || running == 0 ||
                stopping_) {
                break;
            }
            if (curl_multi_poll(multi_.get(), nullptr, 0, poll_ms, nullptr) != CURLM_OK) {
                break;
            }
        }
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
            if (message->msg == CURLMSG_DONE) {
                code_ = message->data.result;
                finished_ = true;
            }
        }
    }

    ChunkHandler on_chunk_;
    std::uint64_t body_limit_;
    std::unique_ptr<CURL, EasyFree> easy_;
    std::unique_ptr<CURLM, MultiFree> multi_;
    std::unique_ptr<curl_slist, ListFree> headers_;
    char error_text_[CURL_ERROR_SIZE] = {};
    bool ready_ = false;

    // Written by the transfer thread, read after it has been joined.
    std::string body_;
    long refused_status_ = 0;
    bool too_large_ = false;
    CURLcode code_ = CURLE_OK;
    bool finished_ = false;

    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace

asio::awaitable<std::expected<HttpAnswer, std::string>> http_get(HttpGet request,
                                                                 ChunkHandler on_chunk) {
    // The transfer's thread reports its end by writing one byte into a pipe: a plain write that
    // stays safe even while the runtime shuts down around this task (an Asio channel does not).
    // Declared before the transfer so that they outlive its thread.
    const auto executor = co_await asio::this_coro::executor;
    asio::readable_pipe done_read(executor);
    asio::writable_pipe done_write(executor);
    boost::system::error_code pipe_error;
    asio::connect_pipe(done_read, done_write, pipe_error);
    if (pipe_error) {
        co_return std::unexpected(pipe_error.message());
    }
    Transfer transfer(request, std::move(on_chunk));
    if (!transfer.ready()) {
        co_return std::unexpected(std::string("could not set up the transfer"));
    }
    transfer.start([&done_write] {
        const char mark = 1;
        boost::system::error_code ignored;
        done_write.write_some(asio::buffer(&mark, 1), ignored);
    });
    char mark = 0;
    const auto [error, length] = co_await done_read.async_read_some(
        asio::buffer(&mark, 1), asio::as_tuple(asio::use_awaitable));
    if (error) {
        co_return std::unexpected(std::string("transfer cancelled"));
    }
    transfer.stop();
    co_return transfer.result();
}

}  // namespace plumtide::update
