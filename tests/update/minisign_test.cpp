// Keys and signatures come from the real minisign tool, made fresh for every run.
#include "main/update/minisign.hpp"

#include <gtest/gtest.h>

#include "support/helpers.hpp"
#include "test_support.hpp"

namespace plumtide::update {
namespace {

using namespace testing;

// Views a string's bytes without copying, for data and keys passed as spans.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Replaces line `index` (0-based) of a small text file.
std::string with_line(const std::string& text, std::size_t index, const std::string& line) {
    // Splits on '\n'; a last line without '\n' still counts as a line.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    // at() throws when index is past the last line.
    lines.at(index) = line;
    std::string out;
    for (const auto& l : lines) {
        out += l + "\n";
    }
    return out;
}

std::string line_of(const std::string& text, std::size_t index) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        // For "a\nb\nc" and index 1, start becomes 2, and the find from there stops at 3, giving
        // "b".
        start = text.find('\n', start) + 1;
    }
    return text.substr(start, text.find('\n', start) - start);
}

class Minisign : public ::testing::Test {
  protected:
    // The key pairs are made once for the whole suite, because each one runs the external tool.
    static void SetUpTestSuite() {
        dir_ = new test::TempDir;
        ours_ = new MinisignKeyPair(make_minisign_key(dir_->path(), "ours"));
        other_ = new MinisignKeyPair(make_minisign_key(dir_->path(), "other"));
    }
    static void TearDownTestSuite() {
        delete ours_;
        delete other_;
        // The key pairs are deleted before the directory they were written into.
        delete dir_;
    }

    static MinisignKey key(const MinisignKeyPair& pair) {
        auto parsed = parse_minisign_key(pair.public_key);
        // EXPECT_TRUE records a failure but lets the test go on with an empty key, which later
        // checks then reject.
        EXPECT_TRUE(parsed);
        return parsed.value_or(MinisignKey{});
    }

    static std::string sign(const MinisignKeyPair& pair, std::string_view data,
                            bool legacy = false) {
        return encode_base64(
            minisign_sign(pair, dir_->path(), data, "timestamp:1 file:pkg", legacy));
    }

    static inline test::TempDir* dir_ = nullptr;
    static inline MinisignKeyPair* ours_ = nullptr;
    static inline MinisignKeyPair* other_ = nullptr;
    // 15 bytes with a NUL, 0x01 and 0xff, then 5000 'x', so binary data and more than a small
    // buffer are covered.
    const std::string package = std::string("new program\0\x01\xff", 15) + std::string(5000, 'x');
};

TEST_F(Minisign, PublicKeyFileReadsIdAndKey) {
    // The configured form is 152 characters: the Base64 of the two-line file.
    EXPECT_EQ(ours_->public_key.size(), 152u);
    const auto parsed = parse_minisign_key(ours_->public_key);
    ASSERT_TRUE(parsed);
    const auto raw = decode_base64(line_of(ours_->public_file, 1));
    ASSERT_TRUE(raw && raw->size() == 42);
    EXPECT_TRUE(std::ranges::equal(parsed->key_id, bytes_of(*raw).subspan(2, 8)));
    EXPECT_TRUE(std::ranges::equal(parsed->public_key, bytes_of(*raw).subspan(10, 32)));
}

TEST_F(Minisign, UnusablePublicKeysAreRefused) {
    const auto file = ours_->public_file;
    const auto key_line = line_of(file, 1);
    const auto raw = *decode_base64(key_line);
    const std::string cases[] = {
        "",
        "not base64!",
        file,  // the file itself rather than its Base64
        encode_base64(key_line),
        encode_base64("comment: x\n" + key_line + "\n"),
        encode_base64(with_line(file, 1, encode_base64(raw.substr(0, 41)))),
        encode_base64(with_line(file, 1, encode_base64("ED" + raw.substr(2)))),
        encode_base64(file + "extra line\n"),
    };
    for (const auto& text : cases) {
        EXPECT_FALSE(parse_minisign_key(text)) << text;
    }
}

TEST_F(Minisign, PrehashedAndLegacySignaturesVerify) {
    for (const bool legacy : {false, true}) {
        const auto signature = sign(*ours_, package, legacy);
        // "ED" marks the prehashed form, "Ed" the plain one.
        const auto raw = *decode_base64(line_of(*decode_base64(signature), 1));
        EXPECT_EQ(raw.substr(0, 2), legacy ? "Ed" : "ED");
        EXPECT_TRUE(verify_minisign(bytes_of(package), signature, key(*ours_))) << legacy;
    }
    // Empty data still verifies.
    EXPECT_TRUE(verify_minisign({}, sign(*ours_, ""), key(*ours_)));
}

TEST_F(Minisign, WhatDoesNotVerifyIsRefusedForItsReason) {
    for (const bool legacy : {false, true}) {
        const auto good_text = *decode_base64(sign(*ours_, package, legacy));
        std::string tampered = package;
        // Flips the lowest bit of byte 7, so the length stays the same and only the content
        // differs.
        tampered[7] ^= 1;
        // Our key's id with the other key's bytes: only the signature check itself can tell.
        auto impostor = key(*ours_);
        impostor.public_key = key(*other_).public_key;
        const auto comment_changed =
            with_line(good_text, 2, "trusted comment: timestamp:1 file:other");
        auto global = *decode_base64(line_of(good_text, 3));
        // Flipping one bit in the global signature leaves the trusted comment text intact, yet it
        // must fail the same way as a changed comment.
        global[0] = static_cast<char>(global[0] ^ 1);
        const auto global_changed = with_line(good_text, 3, encode_base64(global));
        const auto sig_line = *decode_base64(line_of(good_text, 1));
        const auto other_algorithm =
            with_line(good_text, 1, encode_base64("Ex" + sig_line.substr(2)));

        const struct {
            const char* name;
            std::string data;
            std::string signature;  // Base64 of the signature file
            MinisignKey key;
            SignatureFailure failure;
        } cases[] = {
            {"other key", package, sign(*other_, package, legacy), key(*ours_),
             SignatureFailure::other_key},
            {"impostor key", package, encode_base64(good_text), impostor,
             SignatureFailure::file_mismatch},
            {"tampered bytes", tampered, encode_base64(good_text), key(*ours_),
             SignatureFailure::file_mismatch},
            {"truncated bytes", package.substr(0, package.size() - 1), encode_base64(good_text),
             key(*ours_), SignatureFailure::file_mismatch},
            {"trusted comment", package, encode_base64(comment_changed), key(*ours_),
             SignatureFailure::comment_mismatch},
            {"global signature", package, encode_base64(global_changed), key(*ours_),
             SignatureFailure::comment_mismatch},
            {"unknown algorithm", package, encode_base64(other_algorithm), key(*ours_),
             SignatureFailure::malformed},
            {"not base64", package, good_text, key(*ours_), SignatureFailure::malformed},
            {"no trusted comment", package,
             encode_base64(line_of(good_text, 0) + "\n" + line_of(good_text, 1) + "\n"),
             key(*ours_), SignatureFailure::malformed},
            {"comment prefix", package,
             encode_base64(with_line(good_text, 2, "trusted: timestamp:1 file:pkg")), key(*ours_),
             SignatureFailure::malformed},
            {"short signature", package,
             encode_base64(with_line(good_text, 1, encode_base64(sig_line.substr(0, 73)))),
             key(*ours_), SignatureFailure::malformed},
            {"empty", package, "", key(*ours_), SignatureFailure::malformed},
        };
        for (const auto& c : cases) {
            const auto result = verify_minisign(bytes_of(c.data), c.signature, c.key);
            ASSERT_FALSE(result) << c.name << (legacy ? " (legacy)" : "");
            EXPECT_EQ(result.error(), c.failure) << c.name << (legacy ? " (legacy)" : "");
        }
    }
}

TEST_F(Minisign, WindowsLineEndsAreAccepted) {
    auto text = *decode_base64(sign(*ours_, package));
    std::string crlf;
    for (const char c : text) {
        // Every '\n' becomes "\r\n", so all lines, including the last, end in CR LF.
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    EXPECT_TRUE(verify_minisign(bytes_of(package), encode_base64(crlf), key(*ours_)));
}

}  // namespace
}  // namespace plumtide::update
