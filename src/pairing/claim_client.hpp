// The claim request over HTTP(S): one POST, one answer. TLS is checked against the platform's
// default trust store; a redirect is an answer, not followed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "runtime/timings.hpp"

namespace plumtide::pairing {

struct ClaimReply {
    enum class Kind {
        unreachable,  // no answer status: resolution, connection, TLS, time limit
        refused,      // a final status outside 200-299; its body is not read
        body_failed,  // a 2xx status whose body could not be read completely
        answered,     // a 2xx status and its whole body
    };
    Kind kind = Kind::unreachable;
    long status = 0;
    std::string body;
};

struct ClaimRequest {
    std::string url;
    std::string body;  // JSON
    Duration limit;    // the whole exchange
};

boost::asio::awaitable<ClaimReply> post_claim(ClaimRequest request);

}  // namespace plumtide::pairing
