// A camera byte stream cut into JPEG pictures. The first byte chooses a read size, so that
// the stream is also fed piece by piece, as the camera transports do.
#include <algorithm>

#include "fuzz_check.hpp"
#include "proto/proto.hpp"

namespace {

using namespace plumtide;

// Checks one result against the bytes it was cut from; the pictures lie in order within
// the consumed part.
void check_split(std::span<const std::uint8_t> pending, const proto::SplitResult& result) {
    fuzz::check(result.consumed <= pending.size(), "consumed more than given");
    auto cursor = pending.begin();
    const auto consumed_end = pending.begin() + static_cast<std::ptrdiff_t>(result.consumed);
    for (const auto& picture : result.pictures) {
        fuzz::check(picture.size() >= 4, "picture shorter than its two markers");
        fuzz::check(picture[0] == 0xFF && picture[1] == 0xD8, "picture does not start FF D8");
        fuzz::check(picture[picture.size() - 2] == 0xFF && picture.back() == 0xD9,
                    "picture does not end FF D9");
        const auto at = std::search(cursor, consumed_end, picture.begin(), picture.end());
        fuzz::check(at != consumed_end, "picture not taken from the consumed bytes in order");
        cursor = at + static_cast<std::ptrdiff_t>(picture.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t chunk = data[0] % 64u + 1;
    const auto stream = fuzz::as_bytes(data + 1, size - 1);

    const auto whole = proto::split_jpeg_frames(stream);
    check_split(stream, whole);

    proto::Bytes pending;
    std::vector<proto::Bytes> pieces;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        const auto read = stream.subspan(at, std::min(chunk, stream.size() - at));
        pending.insert(pending.end(), read.begin(), read.end());
        auto result = proto::split_jpeg_frames(pending);
        check_split(pending, result);
        pieces.insert(pieces.end(), result.pictures.begin(), result.pictures.end());
        pending.erase(pending.begin(),
                      pending.begin() + static_cast<std::ptrdiff_t>(result.consumed));
    }
    fuzz::check(pieces == whole.pictures, "pictures depend on how the stream was read");
    return 0;
}
