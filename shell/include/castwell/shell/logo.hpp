#pragma once
// The program's logo, drawn in code: an outlined cube in a light blue to violet gradient on a transparent ground.
// The window icon, the desktop icons at every size and the page's logo are all rendered from this one drawing.

#include <cstdint>
#include <span>
#include <vector>

namespace castwell::shell {

// The logo as size x size pixels, 8-bit RGBA with straight alpha, rows from top to bottom.
std::vector<std::uint8_t> render_logo(int size);

// A PNG file (8-bit RGBA, no interlacing) of the given pixels; empty when compression runs out of memory.
std::vector<std::uint8_t> encode_png(std::span<const std::uint8_t> rgba, int width, int height);

}  // namespace castwell::shell
