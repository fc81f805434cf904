// The bytes of a link-token file.
#include "config/settings.hpp"
#include "fuzz_check.hpp"
#include "proto/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plumtide;
    const std::string_view bytes = fuzz::as_text(data, size);
    // Input that does not parse as a token is skipped; only an accepted token faces the checks
    // below.
    const auto token = config::parse_link_token(bytes);
    if (!token) {
        return 0;
    }
    fuzz::check(!token->empty(), "empty token");
    fuzz::check(text::is_valid_utf8(*token), "token is not UTF-8");
    fuzz::check(text::trim_white_space(*token) == *token, "token keeps white space at an end");
    // The token must occur as one contiguous run of the file's bytes, so parsing may cut around it
    // but never change its inside.
    fuzz::check(bytes.find(*token) != std::string_view::npos, "token is not taken from the file");
    return 0;
}
