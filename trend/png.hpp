// Writes a picture as a PNG file (8-bit RGB, zlib-compressed rows).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace trend {

// `rgb` holds `height` rows of `width` pixels, three bytes each, top row first. False with the
// system's reason in `reason` when the file could not be written whole; a partly written file is
// removed.
bool WritePng(const std::string& path, int width, int height, std::span<const std::uint8_t> rgb,
              std::string& reason);

}  // namespace trend
