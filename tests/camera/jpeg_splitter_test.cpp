// The splitter that cuts FFmpeg's output into pictures, against the whole-buffer split that the
// RTSPS transport used before: same pictures for every way the stream is cut into reads.
#include "camera/jpeg_splitter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "proto/proto.hpp"

namespace plumtide::camera {
namespace {

using proto::Bytes;

Bytes picture(std::size_t body, std::uint8_t fill) {
    Bytes out = {0xFF, 0xD8};
    out.insert(out.end(), body, fill);
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

Bytes join(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// The transport's earlier loop: append each read, split the whole pending buffer, erase what
// was consumed, drop everything above the limit.
std::vector<Bytes> split_as_before(const Bytes& stream, std::size_t read, std::size_t limit) {
    std::vector<Bytes> pictures;
    Bytes pending;
    for (std::size_t at = 0; at < stream.size(); at += read) {
        const auto end =
            stream.begin() + static_cast<std::ptrdiff_t>(std::min(at + read, stream.size()));
        pending.insert(pending.end(), stream.begin() + static_cast<std::ptrdiff_t>(at), end);
        if (pending.size() > limit) {
            pending.clear();
            continue;
        }
        auto split = proto::split_jpeg_frames(pending);
        pending.erase(pending.begin(),
                      pending.begin() + static_cast<std::ptrdiff_t>(split.consumed));
        for (auto& p : split.pictures) {
            pictures.push_back(std::move(p));
        }
    }
    return pictures;
}

std::vector<Bytes> split_with_splitter(const Bytes& stream, std::size_t read, std::size_t limit) {
    std::vector<Bytes> pictures;
    detail::JpegSplitter splitter(limit);
    for (std::size_t at = 0; at < stream.size(); at += read) {
        const std::size_t size = std::min(read, stream.size() - at);
        const auto room = splitter.space(size);
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), size, room.begin());
        splitter.add(size);
        for (auto found = splitter.next(); !found.empty(); found = splitter.next()) {
            pictures.emplace_back(found.begin(), found.end());
        }
    }
    return pictures;
}

Bytes random_marker_soup(std::size_t size, unsigned seed) {
    // Mostly marker bytes, so start and end markers, lone leads and stuffing all occur often.
    std::mt19937 random(seed);
    const std::array<std::uint8_t, 6> alphabet = {0xFF, 0xD8, 0xD9, 0x00, 0xFF, 0x42};
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    Bytes out(size);
    for (auto& byte : out) {
        byte = alphabet[pick(random)];
    }
    return out;
}

TEST(JpegSplitter, GivesThePicturesOfTheWholeBufferSplitForEveryReadSize) {
    struct Case {
        std::string name;
        Bytes stream;
        std::size_t limit = 4'194'176;
        std::size_t expected;  // pictures in the stream, for reads of any size
    };
    std::vector<Bytes> many;
    for (int i = 0; i < 300; ++i) {
        many.push_back(
            picture(static_cast<std::size_t>(500 + (i * 37) % 3000), static_cast<std::uint8_t>(i)));
    }
    const std::vector<Case> cases = {
        {"pictures with noise between",
         join({{0x01, 0xFF}, picture(100, 7), {0xFF, 0xFF}, picture(3, 9)}), 4'194'176, 2},
        {"shortest pictures back to back",
         join({{0xFF, 0xD8, 0xFF, 0xD9}, {0xFF, 0xD8, 0xFF, 0xD9}}), 4'194'176, 2},
        {"end marker before any start", join({{0xFF, 0xD9, 0xFF}, picture(10, 1)}), 4'194'176, 1},
        {"second start inside a picture",
         join({{0xFF, 0xD8, 0x01, 0xFF, 0xD8, 0x02}, {0xFF, 0xD9}}), 4'194'176, 1},
        {"stuffed and doubled lead bytes", join({{0xFF, 0xD8, 0xFF, 0x00, 0xFF, 0xFF, 0xD9}}),
         4'194'176, 1},
        {"lone lead at the very end", join({picture(20, 3), {0xFF}}), 4'194'176, 1},
        {"half a picture at the end", join({picture(20, 3), {0xFF, 0xD8, 0x11, 0x22}}), 4'194'176,
         1},
        {"hundreds of pictures", join(many), 4'194'176, many.size()},
        {"noise beyond the limit, then pictures",
         join({Bytes(300, 0x42), picture(10, 1), picture(10, 2)}), 256, 2},
        {"picture beyond the limit is dropped", join({picture(400, 5), picture(10, 6)}), 256, 1},
        {"marker soup", random_marker_soup(20'000, 14), 4'194'176, 0},
    };
    for (const auto& c : cases) {
        for (const std::size_t read : {std::size_t{1}, std::size_t{2}, std::size_t{3},
                                       std::size_t{7}, std::size_t{100}, std::size_t{65'536}}) {
            SCOPED_TRACE(c.name + ", reads of " + std::to_string(read));
            const auto before = split_as_before(c.stream, read, c.limit);
            const auto now = split_with_splitter(c.stream, read, c.limit);
            EXPECT_EQ(now, before);
            if (c.expected > 0 && read < c.limit) {
                EXPECT_EQ(now.size(), c.expected);
            }
        }
    }
}

}  // namespace
}  // namespace plumtide::camera
