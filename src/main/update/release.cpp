#include "main/update/release.hpp"

#include <simdjson.h>

namespace plumtide::update {
namespace {

#if defined(_WIN32)
constexpr std::string_view platform_os = "windows";
#elif defined(__APPLE__)
constexpr std::string_view platform_os = "darwin";
#else
constexpr std::string_view platform_os = "linux";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr std::string_view platform_cpu = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr std::string_view platform_cpu = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr std::string_view platform_cpu = "i686";
#elif defined(__arm__)
constexpr std::string_view platform_cpu = "armv7";
#else
#error "no update platform key for this processor"
#endif

std::optional<std::string> required_string(simdjson::dom::object object, std::string_view key) {
    std::string_view value;
    if (object[key].get_string().get(value) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    return std::string(value);
}

// Absent or null is fine; any other type makes the document unusable.
bool read_optional_string(simdjson::dom::object object, std::string_view key,
                          std::optional<std::string>& out) {
    simdjson::dom::element element;
    const auto error = object[key].get(element);
    if (error == simdjson::NO_SUCH_FIELD || (error == simdjson::SUCCESS && element.is_null())) {
        return true;
    }
    std::string_view value;
    if (error != simdjson::SUCCESS || element.get_string().get(value) != simdjson::SUCCESS) {
        return false;
    }
    out = std::string(value);
    return true;
}

}  // namespace

std::string_view running_platform() {
    static const std::string key = std::string(platform_os) + "-" + std::string(platform_cpu);
    return key;
}

std::optional<Release> parse_release(std::string_view json, std::string_view platform) {
    if (json.size() > release_document_limit) {
        return std::nullopt;
    }
    simdjson::dom::parser parser;
    const simdjson::padded_string padded(json);
    simdjson::dom::object root;
    if (parser.parse(padded).get_object().get(root) != simdjson::SUCCESS) {
        return std::nullopt;
    }

    Release release;
    auto version = required_string(root, "version");
    if (!version || !read_optional_string(root, "notes", release.notes) ||
        !read_optional_string(root, "pub_date", release.pub_date)) {
        return std::nullopt;
    }
    release.version = std::move(*version);

    simdjson::dom::object source = root;
    simdjson::dom::element platforms;
    if (root["platforms"].get(platforms) == simdjson::SUCCESS) {
        simdjson::dom::object map;
        if (platforms.get_object().get(map) != simdjson::SUCCESS ||
            map[platform].get_object().get(source) != simdjson::SUCCESS) {
            return std::nullopt;
        }
    }
    auto url = required_string(source, "url");
    auto signature = required_string(source, "signature");
    if (!url || !signature) {
        return std::nullopt;
    }
    release.url = std::move(*url);
    release.signature = std::move(*signature);
    return release;
}

}  // namespace plumtide::update
