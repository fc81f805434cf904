#include "camera/jpeg_splitter.hpp"

#include <algorithm>
#include <cstring>

namespace plumtide::camera::detail {

namespace {

constexpr std::uint8_t marker_lead = 0xFF;
constexpr std::uint8_t start_of_image = 0xD8;
constexpr std::uint8_t end_of_image = 0xD9;
constexpr std::size_t npos = std::string_view::npos;

}  // namespace

std::span<std::uint8_t> JpegSplitter::space(std::size_t size) {
    compact();
    if (capacity_ - end_ < size) {
        const std::size_t grown = std::max(end_ + size, capacity_ * 2);
        auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
        if (end_ > 0) {
            std::memcpy(bigger.get(), bytes_.get(), end_);
        }
        bytes_ = std::move(bigger);
        capacity_ = grown;
    }
    return {bytes_.get() + end_, size};
}

void JpegSplitter::add(std::size_t size) {
    end_ += size;
    if (pending() > limit_) {
        start_ = end_ = scan_ = 0;
        picture_ = npos;
    }
}

// The marker's position from scan_ on; npos when there is none. The search stops on a lead
// byte that ends the data, since its second byte is still to come.
std::size_t JpegSplitter::find(std::uint8_t second) {
    while (scan_ + 1 < end_) {
        const auto* at = static_cast<const std::uint8_t*>(
            std::memchr(bytes_.get() + scan_, marker_lead, end_ - scan_ - 1));
        if (at == nullptr) {
            scan_ = end_ - 1;
            return npos;
        }
        const auto i = static_cast<std::size_t>(at - bytes_.get());
        if (bytes_[i + 1] == second) {
            return i;
        }
        scan_ = i + 1;
    }
    return npos;
}

std::span<const std::uint8_t> JpegSplitter::next() {
    if (picture_ == npos) {
        scan_ = std::max(scan_, start_);
        const std::size_t i = find(start_of_image);
        if (i == npos) {
            // Everything before the last byte is known to start no picture.
            start_ = std::max(start_, end_ == 0 ? 0 : end_ - 1);
            return {};
        }
        picture_ = i;
        start_ = i;
        scan_ = i + 2;
    }
    // The shortest picture is a start and an end marker.
    if (picture_ + 4 > end_) {
        return {};
    }
    const std::size_t j = find(end_of_image);
    if (j == npos) {
        return {};
    }
    const std::span<const std::uint8_t> picture(bytes_.get() + picture_, j + 2 - picture_);
    start_ = scan_ = j + 2;
    picture_ = npos;
    return picture;
}

void JpegSplitter::compact() {
    if (start_ == 0 || start_ < end_ - start_) {
        return;
    }
    const std::size_t kept = end_ - start_;
    if (kept > 0) {
        std::memmove(bytes_.get(), bytes_.get() + start_, kept);
    }
    scan_ -= std::min(scan_, start_);
    if (picture_ != npos) {
        picture_ -= start_;
    }
    end_ = kept;
    start_ = 0;
}

}  // namespace plumtide::camera::detail
