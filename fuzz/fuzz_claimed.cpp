// Claim answers as a service, or anything answering in its place, may send them.
#include "fuzz_check.hpp"
#include "pairing/pairing.hpp"
#include "proto/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plumtide;
    const std::string_view body = fuzz::as_text(data, size);
    const auto claimed = pairing::decode_claimed(body);
    if (!claimed) {
        return 0;
    }
    fuzz::check(text::is_valid_utf8(claimed->link_id) && text::is_valid_utf8(claimed->token),
                "a decoded member is not valid UTF-8");
    // The two members written back as an answer decode to the same two values.
    std::string again = "{\"linkId\":";
    text::append_json_string(again, claimed->link_id);
    again += ",\"token\":";
    text::append_json_string(again, claimed->token);
    again += '}';
    const auto round = pairing::decode_claimed(again);
    fuzz::check(round.has_value(), "a written answer does not decode");
    fuzz::check(round->link_id == claimed->link_id && round->token == claimed->token,
                "a written answer decodes to other values");
    return 0;
}
