// Minisign signatures: the public-key file and signature file formats, verified with Ed25519.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace plumtide::update {

// Standard alphabet with padding; nothing for any other text (whitespace included).
std::optional<std::string> decode_base64(std::string_view text);

struct MinisignKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> public_key{};
};

// `text` is the Base64 of a public-key file: "untrusted comment: ..." then the key line.
std::optional<MinisignKey> parse_minisign_key(std::string_view text);

enum class SignatureFailure {
    malformed,         // not a minisign signature file
    other_key,         // made by a key with another id
    file_mismatch,     // the signature does not verify over the file
    comment_mismatch,  // the trusted comment's signature does not verify
};

// `signature` is the Base64 of a signature file. Accepts both the plain ("Ed") and the
// BLAKE2b-512 prehashed ("ED") algorithm; the trusted comment must verify as well. Gives the
// trusted comment's text, which only the key's holder can have written.
std::expected<std::string, SignatureFailure> verify_minisign(std::span<const std::uint8_t> file,
                                                             std::string_view signature,
                                                             const MinisignKey& key);

// Whether a trusted comment names `version` as the signed file's: one of its tab-separated
// fields is exactly "version:<version>", as the release steps sign it
// (-t "timestamp:<seconds>\tfile:<name>\tversion:<version>").
bool trusted_comment_names_version(std::string_view comment, std::string_view version);

}  // namespace plumtide::update
