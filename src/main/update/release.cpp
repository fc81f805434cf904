/*
 * Reads the update host's release JSON into a Release, picking url and signature for a platform
 * key built from compile-time OS and CPU macros. parse_release caps the text size, parses it with
 * json::parse and requires an object at the top. It reads version, notes and pub_date from the top
 * level, then url and signature from the platform's entry when a platforms member exists. Two
 * helpers enforce the member rules: required strings must be present and strings, while optional
 * ones may be absent or null but no other type.
 */
#include "main/update/release.hpp"

#include "json/json.hpp"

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

using json::Value;

// The first member of that name decides, as for every member read here.
std::optional<std::string> required_string(const Value::Object& object, std::string_view key) {
    // A member that is present but not a string, a number or null for instance, counts as missing.
    const Value* value = json::find(object, key);
    if (value == nullptr || value->string() == nullptr) {
        return std::nullopt;
    }
    return *value->string();
}

// Absent or null is fine; any other type makes the document unusable.
bool read_optional_string(const Value::Object& object, std::string_view key,
                          std::optional<std::string>& out) {
    const Value* value = json::find(object, key);
    if (value == nullptr || value->is_null()) {
        return true;
    }
    if (value->string() == nullptr) {
        return false;
    }
    out = *value->string();
    return true;
}

}  // namespace

std::string_view running_platform() {
    // Built once on first use; the returned view stays valid for the rest of the program.
    static const std::string key = std::string(platform_os) + "-" + std::string(platform_cpu);
    return key;
}

std::optional<Release> parse_release(std::string_view text, std::string_view platform) {
    // The size is checked before parsing, so oversized text is never handed to the JSON parser.
    if (text.size() > release_document_limit) {
        return std::nullopt;
    }
    const auto document = json::parse(text);
    const Value::Object* root = document ? document->object() : nullptr;
    if (root == nullptr) {
        return std::nullopt;
    }

    Release release;
    // The version only has to be a string here; whether it is a semantic version is left to the
    // caller.
    auto version = required_string(*root, "version");
    if (!version || !read_optional_string(*root, "notes", release.notes) ||
        !read_optional_string(*root, "pub_date", release.pub_date)) {
        return std::nullopt;
    }
    release.version = std::move(*version);

    const Value::Object* source = root;
    // Once platforms exists there is no fallback to the top level: a platforms value that is not
    // an object, a missing entry for this platform, or an entry that is not an object all reject
    // the document.
    if (const Value* platforms = json::find(*root, "platforms")) {
        const Value::Object* map = platforms->object();
        const Value* entry = map ? json::find(*map, platform) : nullptr;
        source = entry ? entry->object() : nullptr;
        if (source == nullptr) {
            return std::nullopt;
        }
    }
    auto url = required_string(*source, "url");
    auto signature = required_string(*source, "signature");
    if (!url || !signature) {
        return std::nullopt;
    }
    release.url = std::move(*url);
    release.signature = std::move(*signature);
    return release;
}

}  // namespace plumtide::update
