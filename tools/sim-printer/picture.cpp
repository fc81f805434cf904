/*
 * Renders a test picture as JPEG. An RGB canvas is filled with a gradient that drifts with time,
 * then gets a bouncing light square and a black banner with clock text drawn in a small bitmap
 * font, and libjpeg encodes it into memory. pad_picture can grow the result to an exact size by
 * inserting comment segments after the two-byte start marker. PictureSource::next cycles through
 * pictures made by make at construction, or renders a fresh one when that ring is empty.
 */
#include "sim-printer/picture.hpp"

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>

namespace sim {
namespace {

// 5 x 7 glyphs, one row per byte, the low five bits used, leftmost pixel in bit 4.
struct Glyph {
    char c;
    std::array<std::uint8_t, 7> rows;
};

// Only these 14 characters can be drawn; text() skips any other character but still advances the
// pen, so it shows as a blank.
constexpr std::array<Glyph, 14> font = {{
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'#', {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A}},
    {' ', {0, 0, 0, 0, 0, 0, 0}},
}};

struct Canvas {
    int width;
    int height;
    std::vector<std::uint8_t> rgb;

    // Clips the rectangle to the canvas, so boxes partly or wholly outside are safe to pass; zero
    // or negative w or h draws nothing.
    void fill(int x0, int y0, int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        for (int y = std::max(0, y0); y < std::min(height, y0 + h); ++y) {
            for (int x = std::max(0, x0); x < std::min(width, x0 + w); ++x) {
                auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
                p[0] = r;
                p[1] = g;
                p[2] = b;
            }
        }
    }

    // Each set bit becomes a scale by scale white square. The advance is 6 * scale for five glyph
    // columns plus one gap column, so at scale 4 each character takes 24 px across and 28 px down.
    void text(int x, int y, int scale, const std::string& s) {
        for (const char c : s) {
            const auto* glyph =
                std::find_if(font.begin(), font.end(), [c](const Glyph& g) { return g.c == c; });
            if (glyph != font.end()) {
                for (int row = 0; row < 7; ++row) {
                    for (int col = 0; col < 5; ++col) {
                        if ((glyph->rows[row] >> (4 - col)) & 1) {
                            fill(x + col * scale, y + row * scale, scale, scale, 255, 255, 255);
                        }
                    }
                }
            }
            x += 6 * scale;
        }
    }
};

// Formats local time as HH:MM:SS.mmm. The milliseconds come from the same `now` as the seconds, so
// the two parts agree.
std::string wall_clock() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms));
    return text;
}

}  // namespace

std::vector<std::uint8_t> render_picture(const PictureOptions& o, double seconds,
                                         const char* clock_text) {
    Canvas canvas{o.width, o.height,
                  std::vector<std::uint8_t>(static_cast<std::size_t>(o.width) * o.height * 3)};
    // The pattern moves 80 px per second of `seconds`, truncated; for example, 1.5 s gives shift
    // 120.
    const int shift = static_cast<int>(seconds * 80);
    for (int y = 0; y < o.height; ++y) {
        for (int x = 0; x < o.width; ++x) {
            auto* p = &canvas.rgb[(static_cast<std::size_t>(y) * o.width + x) * 3];
            // The cast wraps modulo 256, so the red ramp repeats as shift grows. At width 640, x 0
            // and shift 120, red is 120 * 255 / 640 = 47.
            p[0] = static_cast<std::uint8_t>((x + shift) * 255 / o.width);
            p[1] = static_cast<std::uint8_t>((y * 2 + shift / 2) & 0xFF);
            p[2] = static_cast<std::uint8_t>(((x + y - shift) >> 2) & 0xFF);
        }
    }
    // A square bouncing left and right.
    const int box = o.height / 4;
    // This is a triangle wave from 1 to 0 and back to 1 every 4 s. At 1 s, fmod gives 0.5 and the
    // phase is 0.5, so the box's left edge sits at half of width minus box.
    const double phase = std::fabs(std::fmod(seconds * 0.5, 2.0) - 1.0);
    canvas.fill(static_cast<int>(phase * (o.width - box)), o.height / 2 - box / 2, box, box, 250,
                250, 250);
    // The banner is 9 * scale tall: the 7-row glyphs start one scale down, leaving one scale of
    // margin below. At height 360 the scale is 4 and the banner is 36 px.
    const int scale = std::max(2, o.height / 90);
    canvas.fill(0, 0, o.width, 9 * scale, 0, 0, 0);
    canvas.text(scale, scale, scale, clock_text);

    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    // jpeg_mem_dest allocates the output buffer and reports it through out and out_size once
    // compression finishes.
    unsigned char* out = nullptr;
    unsigned long out_size = 0;
    jpeg_mem_dest(&cinfo, &out, &out_size);
    cinfo.image_width = static_cast<JDIMENSION>(o.width);
    cinfo.image_height = static_cast<JDIMENSION>(o.height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, o.quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        // The canvas rows are packed RGB, width * 3 bytes each, matching input_components 3.
        JSAMPROW row = &canvas.rgb[static_cast<std::size_t>(cinfo.next_scanline) * o.width * 3];
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // The bytes are copied out before the compressor is destroyed and the libjpeg buffer is freed.
    std::vector<std::uint8_t> jpeg(out, out + out_size);
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    if (o.exact_bytes != 0) {
        pad_picture(jpeg, o.exact_bytes);
    }
    return jpeg;
}

void pad_picture(std::vector<std::uint8_t>& jpeg, std::size_t bytes) {
    // The smallest comment segment is 4 bytes (marker plus length, no text), so a gap of 1 to 3
    // bytes cannot be filled. A gap of 0 leaves the picture unchanged.
    if (bytes < jpeg.size() || (bytes - jpeg.size() > 0 && bytes - jpeg.size() < 4)) {
        throw std::invalid_argument("cannot pad a picture of " + std::to_string(jpeg.size()) +
                                    " bytes to " + std::to_string(bytes));
    }
    std::size_t extra = bytes - jpeg.size();
    std::vector<std::uint8_t> segments;
    segments.reserve(extra);
    while (extra > 0) {
        // A comment segment: FF FE, a two-byte length that counts itself, then text.
        std::size_t size = std::min<std::size_t>(extra, 65'537);
        // This shrinks the segment so the remainder can be a whole segment. For extra 65539, size
        // becomes 65533 and the remainder of 6 forms a second segment.
        if (extra - size > 0 && extra - size < 4) {
            size -= 4;  // leave room for one more whole segment
        }
        // The length covers the length field and the text, not the marker; a 6-byte segment has
        // length 4 and 2 bytes of text.
        const std::size_t length = size - 2;
        segments.insert(segments.end(), {0xFF, 0xFE, static_cast<std::uint8_t>(length >> 8),
                                         static_cast<std::uint8_t>(length & 0xFF)});
        segments.insert(segments.end(), size - 4, 'P');
        extra -= size;
    }
    // Offset 2 places the segments directly after the SOI marker.
    jpeg.insert(jpeg.begin() + 2, segments.begin(), segments.end());
}

// Builds one ring entry. The label shows the pattern time in milliseconds, so 0.5 s gives "#500".
Picture PictureSource::make(double seconds) const {
    const std::string clock =
        wall_clock() + " #" + std::to_string(static_cast<long>(seconds * 1000));
    return std::make_shared<const std::vector<std::uint8_t>>(
        render_picture(options_, seconds, clock.c_str()));
}

Picture PictureSource::next() {
    if (!ring_.empty()) {
        // The ring is served round-robin, and the same shared pictures come back on every cycle.
        Picture p = ring_[next_];
        next_ = (next_ + 1) % ring_.size();
        return p;
    }
    // count_ numbers only the fresh pictures, starting from 1.
    ++count_;
    const std::string clock = wall_clock() + " #" + std::to_string(count_);
    // The steady clock's millisecond count makes the pattern move with real elapsed time.
    const double seconds =
        static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count()) /
        1000.0;
    return std::make_shared<const std::vector<std::uint8_t>>(
        render_picture(options_, seconds, clock.c_str()));
}

}  // namespace sim
