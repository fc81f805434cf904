// The update host's release document (latest.json) and the platform key that picks our download.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace plumtide::update {

// What a successful check yields: the offered version and where its signed download is.
struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    std::string signature;  // Base64 of a minisign signature file

    friend bool operator==(const Release&, const Release&) = default;
};

// The largest release document read; the host's are a few hundred bytes.
inline constexpr std::size_t release_document_limit = 64 * 1024;

// "<os>-<cpu>" of this build, such as "linux-x86_64" or "windows-x86_64".
std::string_view running_platform();

// Reads the document: `version`, optional `notes` and `pub_date`, and `url` plus `signature`
// from `platforms[platform]` when `platforms` is present, from the top level otherwise.
// Nothing when the text is not such a document or is longer than release_document_limit.
std::optional<Release> parse_release(std::string_view json, std::string_view platform);

}  // namespace plumtide::update
