/*
 * Draws the cube logo in software and packs it into a PNG. render_logo samples each pixel on a 4
 * by 4 grid: a sample within half a line width of any of the nine edges counts fully, and one
 * inside the top face counts partly. The pixel then takes a colour from a diagonal gradient, with
 * the coverage as alpha. encode_png wraps RGBA rows in a single zlib-compressed IDAT chunk between
 * IHDR and IEND.
 */
#include "castwell/shell/logo.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace castwell::shell {

namespace {
struct Point {
  double x;
  double y;
};

// The cube in unit coordinates: the outline is a hexagon, the three inner edges meet at the front corner.
constexpr Point kTop{0.5, 0.08}, kUpperRight{0.88, 0.29}, kLowerRight{0.88, 0.71}, kBottom{0.5, 0.92},
    kLowerLeft{0.12, 0.71}, kUpperLeft{0.12, 0.29}, kFront{0.5, 0.5};
// The six outline edges, then the three inner edges from the front corner.
constexpr std::array<std::array<Point, 2>, 9> kEdges{{{kTop, kUpperRight},
                                                      {kUpperRight, kLowerRight},
                                                      {kLowerRight, kBottom},
                                                      {kBottom, kLowerLeft},
                                                      {kLowerLeft, kUpperLeft},
                                                      {kUpperLeft, kTop},
                                                      {kFront, kUpperLeft},
                                                      {kFront, kUpperRight},
                                                      {kFront, kBottom}}};
constexpr std::array<double, 3> kLightBlue{125, 211, 252};
constexpr std::array<double, 3> kViolet{167, 139, 250};
constexpr double kTopFaceOpacity = 0.28;
constexpr int kSamples = 4;  // per axis, for smooth edges

double distance_to_segment(Point p, Point a, Point b) {
  const double dx = b.x - a.x, dy = b.y - a.y;
  // t projects p onto the line through a and b and is clamped to the segment, so points beyond an
  // end measure to that end. Every edge in kEdges has distinct ends, so the divisor is never zero.
  const double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// With y growing downward, a positive value means b lies clockwise of a around o on screen: o
// (0,0), a (1,0), b (0,1) gives 1.
double cross(Point o, Point a, Point b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

bool in_top_face(Point p) {
  // The rhombus top, upper right, front, upper left (clockwise on screen).
  const std::array<Point, 4> face{kTop, kUpperRight, kFront, kUpperLeft};
  for (std::size_t i = 0; i < face.size(); ++i) {
    // Inside means on the clockwise side of, or on, every edge in order; one negative cross means
    // outside.
    if (cross(face[i], face[(i + 1) % face.size()], p) < 0) return false;
  }
  return true;
}
}  // namespace

std::vector<std::uint8_t> render_logo(int size) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4, 0);
  // Thin enough to keep the inner edges apart at 16 pixels, never thinner than about one pixel.
  const double half_width = std::max(0.075, 1.1 / size) / 2;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double coverage = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          // Sample centres sit at 0.125, 0.375, 0.625 and 0.875 of a pixel, scaled to unit
          // coordinates.
          const Point p{(x + (sx + 0.5) / kSamples) / size, (y + (sy + 0.5) / kSamples) / size};
          // Starting at 1 lies above any half width, so only an edge that is nearer can change the
          // test.
          double distance = 1;
          for (const auto& edge : kEdges) distance = std::min(distance, distance_to_segment(p, edge[0], edge[1]));
          // An edge sample counts fully, and the face counts only where no edge does, so overlaps
          // never add up past one sample.
          if (distance <= half_width) coverage += 1;
          else if (in_top_face(p)) coverage += kTopFaceOpacity;
        }
      }
      // Example: 8 of 16 samples on an edge give 0.5, so alpha lround(127.5) = 128.
      coverage /= kSamples * kSamples;
      // Uncovered pixels stay all zero, transparent black.
      if (coverage <= 0) continue;
      // At size 16, pixel (0,0) gives 1/32 (nearly light blue) and (15,15) gives 31/32 (nearly
      // violet).
      const double t = std::clamp((x + y + 1.0) / (2.0 * size), 0.0, 1.0);  // top left to bottom right
      std::uint8_t* px = &rgba[(static_cast<std::size_t>(y) * size + x) * 4];
      for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>(std::lround(kLightBlue[c] + (kViolet[c] - kLightBlue[c]) * t));
      px[3] = static_cast<std::uint8_t>(std::lround(coverage * 255));
    }
  }
  return rgba;
}

namespace {
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // Most significant byte first, as PNG stores integers.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_chunk(std::vector<std::uint8_t>& out, const char type[4], std::span<const std::uint8_t> data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t type_at = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  // The CRC covers type and data but not the length.
  const uLong crc = crc32(0, out.data() + type_at, static_cast<uInt>(4 + data.size()));
  put_u32(out, static_cast<std::uint32_t>(crc));
}
}  // namespace

std::vector<std::uint8_t> encode_png(std::span<const std::uint8_t> rgba, int width, int height) {
  // rgba must hold height rows of width * 4 bytes each, with no gaps between rows.
  const std::size_t stride = static_cast<std::size_t>(width) * 4;
  // Every row starts with filter type 0 (none).
  std::vector<std::uint8_t> raw;
  raw.reserve((stride + 1) * height);
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), rgba.begin() + y * stride, rgba.begin() + (y + 1) * stride);
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packed_size);
  // A failed compression gives an empty result, not a PNG.
  if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK)
    return {};
  packed.resize(packed_size);

  // The fixed eight-byte PNG signature.
  std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> header;
  put_u32(header, static_cast<std::uint32_t>(width));
  put_u32(header, static_cast<std::uint32_t>(height));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, adaptive filtering, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", {});
  return png;
}

}  // namespace castwell::shell
