// Test pictures for the simulated printer: a moving pattern with the wall-clock time, as JPEG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace sim {

using Picture = std::shared_ptr<const std::vector<std::uint8_t>>;

struct PictureOptions {
    int width = 640;
    int height = 360;
    int quality = 80;
    std::size_t exact_bytes = 0;  // 0: as encoded; otherwise padded with comment segments
};

// One JPEG of the pattern at `seconds` (moves with time) showing `clock_text`.
std::vector<std::uint8_t> render_picture(const PictureOptions& options, double seconds,
                                         const char* clock_text);

// Adds comment segments after the start marker so the picture is exactly `bytes` long.
// Throws when that cannot be done (smaller than the picture, or 1 to 3 bytes more).
void pad_picture(std::vector<std::uint8_t>& jpeg, std::size_t bytes);

// Fresh pictures on demand, or a ring of pictures made at start.
class PictureSource {
  public:
    template <typename Options>
    explicit PictureSource(const Options& o) : options_{o.width, o.height, 80, o.picture_bytes} {
        for (int i = 0; i < o.pregenerate; ++i) {
            ring_.push_back(make(i / o.fps));
        }
    }

    Picture next();

  private:
    Picture make(double seconds) const;

    PictureOptions options_;
    std::vector<Picture> ring_;
    std::size_t next_ = 0;
    std::uint64_t count_ = 0;
};

}  // namespace sim
