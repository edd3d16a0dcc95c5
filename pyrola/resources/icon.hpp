// Pyrola's icon 1: a circuit board with a thermometer standing in front of it.
#pragma once

#include "platform/gadgets/gadgets.hpp"

namespace pyrola {

inline constexpr gadgets::Icon kIcon = {
    {
        gadgets::Rgb(0x00, 0x00, 0x00),  // 0 black
        gadgets::Rgb(0x1B, 0x5E, 0x20),  // 1 board outline
        gadgets::Rgb(0x2E, 0x8B, 0x3E),  // 2 board
        gadgets::Rgb(0x7C, 0xC5, 0x76),  // 3 board highlight
        gadgets::Rgb(0xD4, 0xA0, 0x17),  // 4 copper
        gadgets::Rgb(0xFF, 0xFF, 0xFF),  // 5 glass
        gadgets::Rgb(0xE0, 0x20, 0x20),  // 6 mercury
        gadgets::Rgb(0x90, 0x10, 0x10),  // 7 mercury shade
        gadgets::Rgb(0x80, 0x80, 0x80),  // 8 scale
        gadgets::Rgb(0xC0, 0xC0, 0xC0),  // 9 spare
        gadgets::Rgb(0x30, 0x30, 0x30),  // a chip
        gadgets::Rgb(0xC8, 0xC8, 0xC8),  // b pins
        gadgets::Rgb(0xFF, 0xD8, 0x00),  // c lit LED
        gadgets::Rgb(0x70, 0x60, 0x10),  // d dark LED
        gadgets::Rgb(0x20, 0x40, 0xC0),  // e spare
        gadgets::Rgb(0xFF, 0xFF, 0xFF),  // f spare
    },
    // One row of pixels a line.
    // clang-format off
    {
        "                                ",
        "                        00000   ",
        "                        05550   ",
        "                        05550   ",
        "                        05580   ",
        "  111111111111111111111105550   ",
        " 1333333333333333333333305550   ",
        " 1322222222222222222222205580   ",
        " 1324222222222222222242205550   ",
        " 1322222222222222222222205650   ",
        " 1322222b2b2b2b22222222205680   ",
        " 1322220000000002222222205650   ",
        " 13222b08aaaaaa0b222222205650   ",
        " 1322220aaaaaaa02222222205680   ",
        " 13222b0aaaaaaa0b222222205650   ",
        " 1322220aaaaaaa02444222205650   ",
        " 13222b0aaaaaaa0b222222205680   ",
        " 1322220aaaaaaa02222222205650   ",
        " 13222b0aaaaaaa0b222222205650   ",
        " 1322220000000002222222205680   ",
        " 1322222b2b4b2b22222222205650   ",
        " 1322222222422222222222205650   ",
        " 1322222222422222222222205650   ",
        " 13222222224222222222220066600  ",
        " 1322cc2dd2cc2dd2cc22220656660  ",
        " 132422222222222222224065666660 ",
        " 132222222222222222222066666660 ",
        " 132222222222222222222066666670 ",
        "  1111111111111111111110666670  ",
        "                       0066700  ",
        "                         000    ",
        "                                ",
    },
    // clang-format on
};

}  // namespace pyrola
