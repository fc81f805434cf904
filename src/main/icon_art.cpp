/*
 * Rasterises the application icon in software. Each output pixel averages a 4 × 4 grid of samples
 * taken in a 64-unit picture, where sample paints a graded rounded tile, then the mark mapped into
 * its 512-unit design space, then an optional status dot.
 */
#include "main/icon_art.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace plumtide::shell::art {
namespace {

struct Point {
    double x, y;
};
struct Rgba {
    double r, g, b, a;  // 0..1, straight alpha
};

constexpr Rgb ink{0x09, 0x09, 0x0B};
constexpr Rgb tile_top{0xFB, 0x92, 0x3C};
constexpr Rgb tile_middle{0xF9, 0x73, 0x16};
constexpr Rgb tile_bottom{0xEA, 0x58, 0x0C};

// The mark in its 512 × 512 design space: two loops joined by a wave (the page draws the same).
constexpr double mark_stroke = 58;
constexpr Point loop_a{168, 168};
constexpr Point loop_b{344, 344};
constexpr double loop_radius = 64;
constexpr std::array<Point, 4> wave{{{213, 213}, {290, 170}, {222, 342}, {299, 299}}};

// The projection parameter t is clamped to 0..1, so points past an end measure to that end; a
// zero-length segment falls back to the distance to a.
double distance_to_segment(Point p, Point a, Point b) {
    double dx = b.x - a.x, dy = b.y - a.y;
    double len2 = dx * dx + dy * dy;
    double t = len2 == 0 ? 0 : std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / len2, 0.0, 1.0);
    double ex = a.x + t * dx - p.x, ey = a.y + t * dy - p.y;
    return std::sqrt(ex * ex + ey * ey);
}

Point on_wave(double t) {
    double u = 1 - t;
    double a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
    return {a * wave[0].x + b * wave[1].x + c * wave[2].x + d * wave[3].x,
            a * wave[0].y + b * wave[1].y + c * wave[2].y + d * wave[3].y};
}

// A ring hit lies within half the stroke of the loop radius, so 35 to 93 design units from a
// centre. The wave is flattened into 48 chords, and a hit is any chord within half the stroke.
bool on_mark(Point design) {
    const double half = mark_stroke / 2;
    for (Point c : {loop_a, loop_b}) {
        double r = std::hypot(design.x - c.x, design.y - c.y);
        if (std::abs(r - loop_radius) <= half) {
            return true;
        }
    }
    constexpr int steps = 48;
    Point previous = on_wave(0);
    for (int i = 1; i <= steps; ++i) {
        Point next = on_wave(static_cast<double>(i) / steps);
        if (distance_to_segment(design, previous, next) <= half) {
            return true;
        }
        previous = next;
    }
    return false;
}

// Clamping p into the square shrunk by radius gives its nearest inner point, and p is inside
// within radius of it. With lo 3 and radius 14, corner (3, 3) clamps to (17, 17), about 19.8 away,
// so it is outside.
bool in_rounded_square(Point p, double lo, double hi, double radius) {
    double cx = std::clamp(p.x, lo + radius, hi - radius);
    double cy = std::clamp(p.y, lo + radius, hi - radius);
    return std::hypot(p.x - cx, p.y - cy) <= radius;
}

Rgba mix(Rgb a, Rgb b, double t) {
    auto lerp = [t](std::uint8_t x, std::uint8_t y) { return ((1 - t) * x + t * y) / 255.0; };
    return {lerp(a.r, b.r), lerp(a.g, b.g), lerp(a.b, b.b), 1};
}

Rgba opaque(Rgb c) {
    return {c.r / 255.0, c.g / 255.0, c.b / 255.0, 1};
}

// The colour of one sample point, in a 64-unit picture.
Rgba sample(Point p, std::optional<Rgb> dot) {
    Rgba colour{0, 0, 0, 0};
    if (in_rounded_square(p, 3, 61, 14)) {
        double t = std::clamp((p.y - 3) / 58, 0.0, 1.0);
        colour =
            t < 0.5 ? mix(tile_top, tile_middle, t * 2) : mix(tile_middle, tile_bottom, t * 2 - 1);
        // The mark sits in the tile's upper left, leaving the corner to the dot.
        constexpr double mark_lo = 75, mark_span = 362, mark_size = 42, mark_at = 8;
        // Tile units 8 and 50 map to design units 75 and 437, so the mark's 362-unit span fills 42
        // tile units.
        Point design{mark_lo + (p.x - mark_at) * mark_span / mark_size,
                     mark_lo + (p.y - mark_at) * mark_span / mark_size};
        if (on_mark(design)) {
            colour = opaque(ink);
        }
    }
    // Tested after the tile, the dot covers tile and mark and also paints where the tile leaves
    // the sample transparent. Up to radius 10 takes the dot colour, and up to 12.5 the dark rim.
    if (dot) {
        double r = std::hypot(p.x - 49, p.y - 49);
        if (r <= 10) {
            colour = opaque(*dot);
        } else if (r <= 12.5) {
            colour = opaque(ink);
        }
    }
    return colour;
}

}  // namespace

std::vector<std::uint8_t> draw_icon(int size, std::optional<Rgb> dot) {
    constexpr int grid = 4;  // samples per pixel side
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * size * 4);
    const double unit = 64.0 / size;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            // Premultiplied sum, so transparent samples do not darken the edges.
            double r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < grid; ++sy) {
                for (int sx = 0; sx < grid; ++sx) {
                    Point p{(x + (sx + 0.5) / grid) * unit, (y + (sy + 0.5) / grid) * unit};
                    Rgba c = sample(p, dot);
                    r += c.r * c.a;
                    g += c.g * c.a;
                    b += c.b * c.a;
                    a += c.a;
                }
            }
            auto* out = &pixels[(static_cast<std::size_t>(y) * size + x) * 4];
            auto byte = [](double v) {
                return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
            };
            // Colour divides the premultiplied sum back by total alpha, and alpha is mean coverage
            // over 16 samples, so an uncovered pixel is all zeros.
            out[0] = byte(a > 0 ? r / a : 0);
            out[1] = byte(a > 0 ? g / a : 0);
            out[2] = byte(a > 0 ? b / a : 0);
            out[3] = byte(a / (grid * grid));
        }
    }
    return pixels;
}

}  // namespace plumtide::shell::art
