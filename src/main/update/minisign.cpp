/*
 * Parses minisign public-key and signature files and verifies them with OpenSSL's Ed25519 and
 * BLAKE2b-512. Both files arrive wrapped in an outer Base64 layer: decode_base64 unwraps it,
 * split_lines breaks the text into lines, and the key and signature lines are Base64 again inside.
 * parse_minisign_key gives the key id and public key that verify_minisign then needs. The id must
 * match, the file signature must verify, and a second global signature must verify over the file
 * signature plus the trusted comment. Only then is the comment returned, for
 * trusted_comment_names_version to look for its version field.
 */
#include "main/update/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace plumtide::update {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
constexpr std::string_view version_field = "version:";
constexpr char comment_field_separator = '\t';
constexpr std::string_view algorithm_plain = "Ed";
constexpr std::string_view algorithm_prehashed = "ED";
// A key line holds a 2-byte algorithm tag, an 8-byte key id and a 32-byte Ed25519 public key: 42
// bytes.
constexpr std::size_t key_line_bytes = 2 + 8 + 32;
// A signature line holds the same tag and id followed by a 64-byte Ed25519 signature: 74 bytes.
constexpr std::size_t signature_line_bytes = 2 + 8 + 64;
constexpr std::size_t ed25519_signature_bytes = 64;

// Gives the 6-bit value of one standard-alphabet character, or -1 for anything else, '=' and
// whitespace included, which decode_base64 turns into a failure.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// The lines of a small text file, without their "\r\n" or "\n" ends.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // A final "\n" empties the text, so no empty last line is added: "a\nb\n" and "a\nb" both give
    // two lines. Two newlines in a row do give an empty entry.
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        // Strips the '\r' of a CRLF end, so files with either line ending parse the same.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Views the string's bytes without copying, so the span is valid only while the string lives.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Builds a key from the raw 32 bytes and verifies in one shot with no digest, as Ed25519 requires.
// A key or context that cannot be made gives false, the same as a bad signature, and both are
// freed on every path.
bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key,
                    std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message) {
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                    public_key.size()),
        &EVP_PKEY_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                          &EVP_MD_CTX_free);
    return key && context &&
           EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

// One-shot BLAKE2b-512. Nothing when OpenSSL fails or reports a length other than 64.
std::optional<std::array<std::uint8_t, 64>> blake2b_512(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 64> digest{};
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) !=
            1 ||
        length != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
    // Four characters carry three bytes, so any other length cannot be valid padded Base64. Empty
    // text passes and decodes to an empty string.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    // Counts at most two trailing '=' as padding. An '=' anywhere else reaches base64_value and
    // fails the decode.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const int value = base64_value(text[i]);
        if (value < 0) {
            return std::nullopt;
        }
        // Each character adds 6 bits; after four, the 24 bits are emitted as three bytes, high
        // byte first, each cast keeping only the low 8 bits.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            out += static_cast<char>(bits >> 16);
            out += static_cast<char>(bits >> 8);
            out += static_cast<char>(bits);
            bits = 0;
            count = 0;
        }
    }
    // Leftover characters come from padding. Three give 18 bits, two bytes with the 2 lowest bits
    // dropped; two give 12 bits, one byte. Example: "TWE=" leaves T=19, W=22, E=4, so bits =
    // 79236; 79236 >> 10 = 77 ('M') and the low byte of 79236 >> 2 is 97 ('a'), giving "Ma".
    if (count == 3) {
        out += static_cast<char>(bits >> 10);
        out += static_cast<char>(bits >> 2);
    } else if (count == 2) {
        out += static_cast<char>(bits >> 4);
    } else if (count != 0) {
        return std::nullopt;
    }
    return out;
}

std::optional<MinisignKey> parse_minisign_key(std::string_view text) {
    const auto file = decode_base64(text);
    if (!file) {
        return std::nullopt;
    }
    const auto lines = split_lines(*file);
    // A trailing newline still leaves exactly two lines, but any extra line, even an empty one in
    // the middle, rejects the file.
    if (lines.size() != 2 || !lines[0].starts_with(untrusted_prefix)) {
        return std::nullopt;
    }
    const auto raw = decode_base64(lines[1]);
    // Only the plain "Ed" tag is accepted for a key; the prehashed tag concerns signatures only.
    if (!raw || raw->size() != key_line_bytes || !raw->starts_with(algorithm_plain)) {
        return std::nullopt;
    }
    MinisignKey key;
    // Bytes 2 to 9 are the key id and bytes 10 to 41 the public key.
    std::ranges::copy(bytes_of(*raw).subspan(2, 8), key.key_id.begin());
    std::ranges::copy(bytes_of(*raw).subspan(10, 32), key.public_key.begin());
    return key;
}

std::expected<std::string, SignatureFailure> verify_minisign(std::span<const std::uint8_t> file,
                                                             std::string_view signature,
                                                             const MinisignKey& key) {
    const auto text = decode_base64(signature);
    if (!text) {
        return std::unexpected(SignatureFailure::malformed);
    }
    auto lines = split_lines(*text);
    // Trailing empty lines are dropped, so a file ending in one or more newlines still counts as
    // four lines.
    while (!lines.empty() && lines.back().empty()) {
        lines.pop_back();
    }
    if (lines.size() != 4 || !lines[0].starts_with(untrusted_prefix) ||
        !lines[2].starts_with(trusted_prefix)) {
        return std::unexpected(SignatureFailure::malformed);
    }
    const auto line = decode_base64(lines[1]);
    const auto global = decode_base64(lines[3]);
    if (!line || line->size() != signature_line_bytes || !global ||
        global->size() != ed25519_signature_bytes) {
        return std::unexpected(SignatureFailure::malformed);
    }
    // Every check that needs no cryptography runs first, so malformed and other_key are reported
    // without any verification being tried.
    const auto algorithm = std::string_view(*line).substr(0, 2);
    const auto id = bytes_of(*line).subspan(2, 8);
    const auto file_signature = bytes_of(*line).subspan(10, ed25519_signature_bytes);
    if (algorithm != algorithm_plain && algorithm != algorithm_prehashed) {
        return std::unexpected(SignatureFailure::malformed);
    }
    if (!std::ranges::equal(id, key.key_id)) {
        return std::unexpected(SignatureFailure::other_key);
    }

    bool file_ok = false;
    // "ED" signs the 64-byte BLAKE2b-512 digest of the file and "Ed" the file itself. A digest
    // that cannot be computed counts as file_mismatch.
    if (algorithm == algorithm_prehashed) {
        const auto digest = blake2b_512(file);
        file_ok = digest && ed25519_verify(key.public_key, file_signature, *digest);
    } else {
        file_ok = ed25519_verify(key.public_key, file_signature, file);
    }
    if (!file_ok) {
        return std::unexpected(SignatureFailure::file_mismatch);
    }

    // The global signature covers the file signature followed by the trusted comment's text.
    const auto comment = lines[2].substr(trusted_prefix.size());
    // The 64 raw signature bytes are copied into a string first, then the comment text without its
    // prefix is appended.
    std::string signed_comment(reinterpret_cast<const char*>(file_signature.data()),
                               file_signature.size());
    signed_comment += comment;
    if (!ed25519_verify(key.public_key, bytes_of(*global), bytes_of(signed_comment))) {
        return std::unexpected(SignatureFailure::comment_mismatch);
    }
    // The comment is returned without the "trusted comment: " prefix.
    return std::string(comment);
}

bool trusted_comment_names_version(std::string_view comment, std::string_view version) {
    // An empty version would otherwise match a bare "version:" field.
    if (version.empty()) {
        return false;
    }
    for (;;) {
        // Each tab-separated field is compared whole. For "timestamp:1\tfile:x\tversion:1.2.0",
        // version "1.2.0" matches the third field, but "1.2" does not match "version:1.2.0",
        // because the rest of the field must equal the version exactly.
        const auto end = comment.find(comment_field_separator);
        const auto field = comment.substr(0, end);
        if (field.starts_with(version_field) && field.substr(version_field.size()) == version) {
            return true;
        }
        if (end == std::string_view::npos) {
            return false;
        }
        comment.remove_prefix(end + 1);
    }
}

}  // namespace plumtide::update
