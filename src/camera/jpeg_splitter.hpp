// Cuts JPEG pictures out of FFmpeg's output as it arrives. Internal to the camera module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace plumtide::camera::detail {

// The same pictures as proto::split_jpeg_frames over the whole stream, whatever the pieces it
// comes in. Each byte is looked at about once: a search goes on where the last one stopped,
// and taken bytes are given back by moving an offset, the rest shifted down only once they
// are most of the buffer.
class JpegSplitter {
  public:
    explicit JpegSplitter(std::size_t limit) : limit_(limit) {}

    // Room for `size` more bytes at the end; add() says how many were written there.
    std::span<std::uint8_t> space(std::size_t size);
    void add(std::size_t size);

    // The next whole picture, valid until space() is called; empty when none is complete yet.
    std::span<const std::uint8_t> next();

    // Bytes kept for pictures not yet complete. Above the limit, everything is dropped: a
    // stream without markers must not grow without bound.
    std::size_t pending() const { return end_ - start_; }

  private:
    std::size_t find(std::uint8_t second);
    void compact();

    std::size_t limit_;
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t capacity_ = 0;
    std::size_t start_ = 0;  // first byte not yet taken
    std::size_t end_ = 0;
    std::size_t scan_ = 0;                          // where the current search goes on
    std::size_t picture_ = std::string_view::npos;  // start marker of the picture in progress
};

}  // namespace plumtide::camera::detail
