// settings.json text as the user or a broken write may leave it.
#include "config/settings.hpp"
#include "fuzz_check.hpp"
#include "proto/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plumtide;
    const std::string_view text = fuzz::as_text(data, size);
    const auto settings = config::parse_settings(text);
    if (!settings) {
        return 0;
    }
    fuzz::check(text::is_valid_utf8(text), "settings read from invalid UTF-8");
    // Whatever is read is written back so that it reads the same, and writing is stable.
    const std::string rendered = config::render_settings(*settings);
    const auto again = config::parse_settings(rendered);
    fuzz::check(again.has_value(), "rendered settings do not read back");
    fuzz::check(*again == *settings, "rendered settings read back differently");
    fuzz::check(config::render_settings(*again) == rendered, "rendering is not stable");
    return 0;
}
