// What the board and the client inside the guest exchange, and how they pace each other.
//
// The board program starts the client with a pipe on each side. The client says "open" once it
// holds the device (reports sent before that are dropped by the kernel) and "written" after its
// LED reports; the board answers "unplugged" once it has destroyed the device.
#pragma once

#include <array>
#include <cstdint>

namespace qemu_test {

inline constexpr std::uint32_t kVendor = 0xAAAA;
inline constexpr std::uint32_t kProduct = 0xEF22;

// Input reports as the board sends them (no report id): temperature 25.0 C, a negative
// temperature whose high byte has the top bit set, and three buttons down.
using InputReport = std::array<std::uint8_t, 3>;
inline constexpr std::array<InputReport, 3> kInputs = {{
    {0x01, 0x90, 0x01},
    {0x01, 0xFB, 0xFF},
    {0x02, 0x2A, 0x00},
}};

// LED bits the client writes; each must reach the board as the output report "00 LL".
inline constexpr std::array<std::uint8_t, 3> kLeds = {0x15, 0x2A, 0x00};

// The line the board prints on the console when every check passed.
inline constexpr const char* kVerdictPass = "qemu-hid-verdict: pass";

}  // namespace qemu_test
