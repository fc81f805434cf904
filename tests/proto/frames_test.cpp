/*
 * Tests the camera-relay helpers in proto.hpp, each on its own: JSON camera-state messages, frames
 * that prefix a picture with its printer id, splitting a byte stream into JPEG pictures,
 * camera-model detection, the login packet, the length field of a picture header and the check for
 * a complete JPEG. The splitter is tested both on fixed buffers and as a reader would drive it,
 * carrying the unconsumed bytes over to the next call.
 */
#include <gtest/gtest.h>

#include <string>

#include "proto/proto.hpp"

namespace plumtide::proto {
namespace {

// Builds a byte vector from ints so tables can mix numbers and character literals; the cast keeps
// only the low 8 bits of each value.
Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) {
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

// Members appear in alphabetical name order with no spaces between tokens.
TEST(CameraStateText, CompactWithMembersInNameOrder) {
    EXPECT_EQ(camera_state_text("P1", CameraState::live),
              R"({"printerId":"P1","state":"live","type":"camera"})");
}

// Each listed state must produce its own wire name inside the same fixed message shape.
TEST(CameraStateText, EveryStateHasItsWireName) {
    const std::pair<CameraState, std::string_view> cases[] = {
        {CameraState::connecting, "connecting"},   {CameraState::live, "live"},
        {CameraState::unreachable, "unreachable"}, {CameraState::auth_failed, "auth_failed"},
        {CameraState::not_found, "not_found"},     {CameraState::unsupported, "unsupported"},
        {CameraState::error, "error"},
    };
    for (const auto& [state, name] : cases) {
        EXPECT_EQ(camera_state_text("x", state),
                  R"({"printerId":"x","state":")" + std::string(name) + R"(","type":"camera"})");
    }
}

TEST(CameraStateText, EscapesQuotesBackslashesAndControlsButKeepsUtf8) {
    EXPECT_EQ(camera_state_text("a\"b\\c\n\x01\x1f" "ção", CameraState::error),
              "{\"printerId\":\"a\\\"b\\\\c\\n\\u0001\\u001f" "ção\",\"state\":\"error\","
              "\"type\":\"camera\"}");
}

// The frame is one length byte, 2 for "P1", then the id bytes, then the picture byte for byte.
TEST(EncodeFrame, LengthByteThenIdThenPicture) {
    const Bytes picture = bytes({0xFF, 0xD8, 0x01, 0xFF, 0xD9});
    const auto frame = encode_frame("P1", picture);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, bytes({2, 'P', '1', 0xFF, 0xD8, 0x01, 0xFF, 0xD9}));
}

// A single length byte limits ids to 255 bytes: lengths 0 and 255 are accepted and 256 is an error
// with a fixed message.
TEST(EncodeFrame, IdLengthLimits) {
    const Bytes picture = bytes({0xFF, 0xD8, 0xFF, 0xD9});

    const auto empty = encode_frame("", picture);
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)[0], 0);
    EXPECT_EQ(Bytes(empty->begin() + 1, empty->end()), picture);

    const std::string longest(255, 'i');
    const auto at_limit = encode_frame(longest, picture);
    ASSERT_TRUE(at_limit);
    EXPECT_EQ((*at_limit)[0], 0xFF);
    // One length byte plus 255 id bytes puts the picture at offset 256.
    EXPECT_EQ(at_limit->size(), 256 + picture.size());
    EXPECT_EQ(Bytes(at_limit->begin() + 256, at_limit->end()), picture);

    const auto too_long = encode_frame(std::string(256, 'i'), picture);
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error(), "printer id too long");
}

TEST(EncodeFrame, IdLimitCountsBytesNotCharacters) {
    // 128 two-byte letters are 256 bytes.
    std::string id;
    for (int i = 0; i < 128; ++i) {
        id += "é";
    }
    EXPECT_FALSE(encode_frame(id, bytes({0xFF, 0xD8, 0xFF, 0xD9})));
}

// A buffer, the pictures one split call should return, and how many leading bytes the call reports
// as used so the caller can drop them.
struct SplitCase {
    const char* name;
    Bytes input;
    std::vector<Bytes> pictures;
    std::size_t consumed;
};

TEST(SplitJpegFrames, Table) {
    // The cases expect a picture to run from FF D8 to the first FF D9 after it; bytes before a
    // start marker are consumed, with no start the last byte is kept in case it begins a marker,
    // and an unfinished picture stays from its start marker on.
    const SplitCase cases[] = {
        {"empty", {}, {}, 0},
        {"one byte", bytes({0xFF}), {}, 0},
        {"no marker keeps last byte", bytes({0x00, 0x11, 0x22}), {}, 2},
        {"start with one byte after", bytes({0x00, 0xFF, 0xD8, 0x01}), {}, 1},
        {"picture then unfinished start", bytes({0xFF, 0xD8, 0xAA, 0xFF, 0xD9, 0xFF, 0xD8, 0xBB}),
         {bytes({0xFF, 0xD8, 0xAA, 0xFF, 0xD9})}, 5},
        {"smallest picture", bytes({0xFF, 0xD8, 0xFF, 0xD9}), {bytes({0xFF, 0xD8, 0xFF, 0xD9})}, 4},
        {"picture then one byte", bytes({0xFF, 0xD8, 0xFF, 0xD9, 0x00}),
         {bytes({0xFF, 0xD8, 0xFF, 0xD9})}, 4},
        {"garbage before start is dropped", bytes({0x01, 0x02, 0xFF, 0xD8, 0x03, 0x04}), {}, 2},
        {"two pictures back to back",
         bytes({0xFF, 0xD8, 0x01, 0xFF, 0xD9, 0xFF, 0xD8, 0x02, 0xFF, 0xD9}),
         {bytes({0xFF, 0xD8, 0x01, 0xFF, 0xD9}), bytes({0xFF, 0xD8, 0x02, 0xFF, 0xD9})}, 10},
        {"end marker overlapping start is not an end", bytes({0xFF, 0xD8, 0xD9, 0x00}), {}, 0},
        {"first end marker cuts the picture",
         bytes({0xFF, 0xD8, 0xFF, 0xD9, 0x55, 0xFF, 0xD9}), {bytes({0xFF, 0xD8, 0xFF, 0xD9})}, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = split_jpeg_frames(c.input);
        EXPECT_EQ(result.pictures, c.pictures);
        EXPECT_EQ(result.consumed, c.consumed);
    }
}

// For each chunk size from 1 up to the whole stream, bytes are appended to a pending buffer,
// split, and the consumed prefix erased, as a socket reader would; the pictures found must not
// depend on where a read splits a marker.
TEST(SplitJpegFrames, StreamCutAnywhereYieldsTheSamePictures) {
    // Feed a stream of three pictures with garbage in one piece at a time, as reads would.
    const Bytes stream = bytes({0x00, 0xFF, 0xD8, 0x10, 0x11, 0xFF, 0xD9, 0x42, 0xFF, 0xD8, 0xFF,
                                0xD9, 0xFF, 0xFF, 0xD8, 0x20, 0xFF, 0x00, 0xFF, 0xD9, 0x07});
    // The third picture holds FF 00, which is not a marker, and the extra FF just before its start
    // marker is dropped as garbage.
    const std::vector<Bytes> expected = {bytes({0xFF, 0xD8, 0x10, 0x11, 0xFF, 0xD9}),
                                         bytes({0xFF, 0xD8, 0xFF, 0xD9}),
                                         bytes({0xFF, 0xD8, 0x20, 0xFF, 0x00, 0xFF, 0xD9})};
    for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
        SCOPED_TRACE(chunk);
        Bytes pending;
        std::vector<Bytes> found;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            const auto end = std::min(stream.size(), at + chunk);
            pending.insert(pending.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                           stream.begin() + static_cast<std::ptrdiff_t>(end));
            auto result = split_jpeg_frames(pending);
            found.insert(found.end(), result.pictures.begin(), result.pictures.end());
            pending.erase(pending.begin(),
                          pending.begin() + static_cast<std::ptrdiff_t>(result.consumed));
        }
        EXPECT_EQ(found, expected);
    }
}

// The cases expect trimming and case-insensitive matching against a fixed set of models; no model,
// an empty one, one with an inner space or any other model is not a TLS camera.
TEST(IsTlsCameraModel, Table) {
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false}, {"N1", true},     {"C11", true},   {"C12", true},
        {"N2S", true},         {" c12 ", true},  {"\tn2s\n", true}, {"X1C", false},
        {"", false},           {"N 1", false},   {"C1", false},   {"P1S", false},
    };
    for (const auto& [model, expected] : cases) {
        EXPECT_EQ(is_tls_camera_model(model), expected) << model.value_or("<none>");
    }
}

// Expected layout: a 16-byte head, "bblp" at offset 16, zeros up to 48, then the access code from
// 48 followed by zeros.
TEST(MakeLoginPacket, LayoutAndAccessCodeField) {
    const auto packet = make_login_packet("12345678");
    const Bytes head(packet.begin(), packet.begin() + 16);
    EXPECT_EQ(head, bytes({0x40, 0, 0, 0, 0x00, 0x30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(std::string(packet.begin() + 16, packet.begin() + 20), "bblp");
    EXPECT_TRUE(std::all_of(packet.begin() + 20, packet.begin() + 48, [](auto b) { return b == 0; }));
    EXPECT_EQ(std::string(packet.begin() + 48, packet.begin() + 56), "12345678");
    EXPECT_TRUE(std::all_of(packet.begin() + 56, packet.end(), [](auto b) { return b == 0; }));
}

// The code field runs from offset 48 to the packet's 80 bytes, so a 40-character code keeps only
// its first 32 bytes.
TEST(MakeLoginPacket, LongAccessCodeIsCutToThirtyTwoBytes) {
    const std::string code = "0123456789abcdefghijklmnopqrstuvwxyzABCD";  // 40 characters
    const auto packet = make_login_packet(code);
    EXPECT_EQ(packet.size(), 80u);
    EXPECT_EQ(std::string(packet.begin() + 48, packet.end()), code.substr(0, 32));
}

// C0 FF 1F 00 read low byte first is 0x001FFFC0, which is 2,097,088; any of the twelve later bytes
// would change the result if they were read.
TEST(PicturePayloadLength, LittleEndianFirstFourBytesOnly) {
    std::array<std::uint8_t, 16> header{};
    header = {0xC0, 0xFF, 0x1F, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(picture_payload_length(header), 2'097'088u);
}

// Complete means starting with FF D8, ending with FF D9 and being longer than four bytes.
TEST(IsCompleteJpeg, Table) {
    const std::pair<Bytes, bool> cases[] = {
        {bytes({0xFF, 0xD8, 0x00, 0xFF, 0xD9}), true},
        {bytes({0xFF, 0xD8, 0xFF, 0xD9}), false},  // not longer than 4 bytes
        {bytes({0xFF, 0xD8, 0x00, 0xFF, 0xD8}), false},
        {bytes({0x00, 0xD8, 0x00, 0xFF, 0xD9}), false},
        {bytes({}), false},
    };
    for (const auto& [payload, expected] : cases) {
        EXPECT_EQ(is_complete_jpeg(payload), expected);
    }
}

}  // namespace
}  // namespace plumtide::proto
