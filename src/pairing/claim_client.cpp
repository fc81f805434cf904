#include "pairing/claim_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <string_view>

namespace plumtide::pairing {
namespace {

// libcurl runs here as a multi handle polled from an Asio timer rather than a blocking call:
// a transfer step (with curl's threaded resolver) never blocks an Asio thread, and the easy
// and multi handles belong to this coroutine, so cancelling pairing releases them at once;
// no thread outlives the runtime. Pairing is one short request, so the poll interval only
// adds a few milliseconds to it.
constexpr auto claim_poll_interval = std::chrono::milliseconds(10);

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

struct Transfer {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;
    bool added = false;

    std::string body;
    bool refused_in_body = false;  // a refusal seen when its body began: the body is not read
    bool headers_done = false;     // the last response's header block has ended
    long header_status = 0;        // its status

    Transfer() : easy(curl_easy_init()), multi(curl_multi_init()) {}
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() {
        if (added) {
            curl_multi_remove_handle(multi, easy);
        }
        if (multi != nullptr) {
            curl_multi_cleanup(multi);
        }
        if (easy != nullptr) {
            curl_easy_cleanup(easy);
        }
        curl_slist_free_all(headers);
    }

    long response_code() const {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        transfer->headers_done = false;
    } else if (line == "\r\n" || line == "\n") {
        transfer->headers_done = true;
        transfer->header_status = transfer->response_code();
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    if (!is_success(transfer->response_code())) {
        transfer->refused_in_body = true;
        return 0;  // stops the transfer
    }
    transfer->body.append(data, size * count);
    return size * count;
}

// The platform's trust store, as OpenSSL finds it by default (SSL_CERT_FILE and SSL_CERT_DIR
// name other places); libcurl is told to load no file of its own.
CURLcode use_default_trust(CURL* /*easy*/, void* ssl_ctx, void* /*user*/) {
    return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) == 1
               ? CURLE_OK
               : CURLE_SSL_CACERT_BADFILE;
}

bool configure(Transfer& t, const ClaimRequest& request) {
    t.headers = curl_slist_append(nullptr, "Content-Type: application/json");
    if (t.easy == nullptr || t.multi == nullptr || t.headers == nullptr) {
        return false;
    }
    const auto limit_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(request.limit).count();
    bool ok = true;
    const auto set = [&](CURLoption option, auto value) {
        ok = ok && curl_easy_setopt(t.easy, option, value) == CURLE_OK;
    };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is an answer like any other status outside 200-299: following it would send
    // the code elsewhere, perhaps without TLS, and take a token from there.
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &use_default_trust);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(limit_ms));
    set(CURLOPT_HTTPHEADER, t.headers);
    set(CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    set(CURLOPT_COPYPOSTFIELDS, request.body.c_str());
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    if (!ok || curl_multi_add_handle(t.multi, t.easy) != CURLM_OK) {
        return false;
    }
    t.added = true;
    return true;
}

ClaimReply classify(const Transfer& t, CURLcode result) {
    ClaimReply reply;
    if (result == CURLE_OK) {
        reply.status = t.response_code();
        if (is_success(reply.status)) {
            reply.kind = ClaimReply::Kind::answered;
            reply.body = t.body;
        } else {
            reply.kind = ClaimReply::Kind::refused;
        }
        return reply;
    }
    if (t.refused_in_body) {
        reply.kind = ClaimReply::Kind::refused;
        reply.status = t.response_code();
        return reply;
    }
    // The transfer failed; what it had received decides whether there was an answer.
    if (t.headers_done) {
        const long status = t.header_status;
        if (is_success(status)) {
            reply.kind = ClaimReply::Kind::body_failed;
            reply.status = status;
            return reply;
        }
        if (status >= 200 && !(status >= 300 && status <= 399)) {
            reply.kind = ClaimReply::Kind::refused;
            reply.status = status;
            return reply;
        }
    }
    reply.kind = ClaimReply::Kind::unreachable;
    return reply;
}

}  // namespace

boost::asio::awaitable<ClaimReply> post_claim(ClaimRequest request) {
    init_curl_once();
    Transfer transfer;
    if (!configure(transfer, request)) {
        co_return ClaimReply{};
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        int running = 0;
        if (curl_multi_perform(transfer.multi, &running) != CURLM_OK) {
            co_return ClaimReply{};
        }
        if (running == 0) {
            break;
        }
        timer.expires_after(claim_poll_interval);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    CURLcode result = CURLE_FAILED_INIT;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(transfer.multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == transfer.easy) {
            result = message->data.result;
        }
    }
    co_return classify(transfer, result);
}

}  // namespace plumtide::pairing
