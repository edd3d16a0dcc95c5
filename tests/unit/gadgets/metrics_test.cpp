/*
 * Checks three of the helpers the toolkits share. CharacterHeight turns points into pixels at a
 * given dpi as points * dpi / 72, rounded half up; for example, 3 pt at 60 dpi is 2.5 and becomes
 * 3. CentreOnScreen places a size in the middle of a screen rectangle, truncating the halves and
 * capping the size at the screen's. IsValidIcon accepts only full rows whose characters are
 * palette digits 0 to 9, letters a to f, or spaces.
 */
#include "platform/gadgets/metrics.hpp"

#include <gtest/gtest.h>

#include "platform/gadgets/gadgets.hpp"

namespace gadgets {
namespace {

TEST(CharacterHeight, ScalesPointsWithTheDisplayResolution) {
  struct Case {
    int points, dpi, pixels;
  };
  // For example, 22 * 120 / 72 = 36.67, which gives 37, and 8 * 96 / 72 = 10.67, which gives 11.
  for (const Case& c : {Case{22, 96, 29}, Case{22, 120, 37}, Case{22, 144, 44}, Case{8, 96, 11},
                        Case{9, 96, 12}, Case{3, 60, 3} /* 2.5 rounds up */}) {
    EXPECT_EQ(CharacterHeight(c.points, c.dpi), c.pixels) << c.points << " pt at " << c.dpi;
  }
}

TEST(CentreOnScreen, CentresWithTruncatedHalvesAndCapsAtTheScreen) {
  struct Case {
    Rect screen;
    int width, height;
    Rect expected;
  };
  for (const Case& c : {
           // (1280 - 236) / 2 = 522 and (1024 - 245) / 2 = 389.5, which truncates to 389.
           Case{{0, 0, 1280, 1024}, 236, 245, {522, 389, 236, 245}},
           Case{{0, 0, 1280, 1024}, 237, 246, {521, 389, 237, 246}},  // 521.5 and 389 truncate
           Case{{0, 0, 200, 1024}, 236, 245, {0, 389, 200, 245}},     // narrower screen
           Case{{0, 0, 1280, 100}, 236, 245, {522, 0, 236, 100}},     // lower screen
           Case{{1920, 0, 1280, 1024}, 236, 245, {2442, 389, 236, 245}},
       }) {
    EXPECT_EQ(CentreOnScreen(c.screen, c.width, c.height), c.expected)
        << c.screen.width << "x" << c.screen.height << " " << c.width << "x" << c.height;
  }
}

TEST(IsValidIcon, WantsFullRowsOfPaletteIndicesOrSpaces) {
  Icon icon{};
  // Each row is 16 palette characters and 16 spaces, 32 in all.
  icon.rows.fill("0123456789abcdef                ");
  EXPECT_TRUE(IsValidIcon(icon));
  icon.rows[5] = "0123456789abcdef               ";  // a pixel short
  EXPECT_FALSE(IsValidIcon(icon));
  icon.rows[5] = "0123456789abcdeg                ";
  EXPECT_FALSE(IsValidIcon(icon));
  // A default Icon has empty rows, which are too short.
  EXPECT_FALSE(IsValidIcon(Icon{}));
}

}  // namespace
}  // namespace gadgets
