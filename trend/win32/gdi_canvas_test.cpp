// The GDI canvas on an off-screen bitmap: every pixel it touches, and text measured and drawn.
// Runs under Wine.
#include "trend/win32/gdi_canvas.hpp"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace trend::win32 {
namespace {

// Tests GdiCanvas by drawing on a 64-pixel-square Bitmap and reading its pixels back through
// Bitmap::Rgb, then comparing the set of non-white pixels with the exact set each call should
// touch. The fixture paints the whole bitmap white and selects kInk before every test. Tests that
// draw more than once repaint it white between draws, so Inked() sees only the latest drawing.
// Bitmap sizes that are not positive, and the measuring of UTF-8 text, are checked as well.
constexpr Rgb kPaper{255, 255, 255};
constexpr Rgb kInk{1, 2, 3};  // unlike in each byte, so that swapped channels show

class GdiCanvasTest : public ::testing::Test {
 protected:
  GdiCanvasTest() {
    canvas_.SetColor(kPaper);
    canvas_.FillRect(0, 0, kSize, kSize);
    canvas_.SetColor(kInk);
  }

  // Each call copies the whole bitmap, then indexes it. Rows are kSize pixels long and each pixel
  // is three bytes, so (2, 3) starts at (3 * 64 + 2) * 3 = 582.
  Rgb At(int x, int y) {
    const auto rgb = bitmap_.Rgb();
    const std::size_t at = (static_cast<std::size_t>(y) * kSize + static_cast<std::size_t>(x)) * 3;
    return {rgb[at], rgb[at + 1], rgb[at + 2]};
  }
  // The pixels that are not paper.
  std::set<std::pair<int, int>> Inked() {
    const auto rgb = bitmap_.Rgb();
    std::set<std::pair<int, int>> inked;
    for (int y = 0; y < kSize; ++y) {
      for (int x = 0; x < kSize; ++x) {
        const std::size_t at = (static_cast<std::size_t>(y) * kSize + static_cast<std::size_t>(x)) * 3;
        if (Rgb{rgb[at], rgb[at + 1], rgb[at + 2]} != kPaper) inked.insert({x, y});
      }
    }
    return inked;
  }

  static constexpr int kSize = 64;
  // Members are built in declaration order and destroyed in reverse. canvas_ comes last because it
  // uses bitmap_.dc() and fonts_, and it must give the DC back before the bitmap is destroyed.
  GdiFonts fonts_;
  Bitmap bitmap_{kSize, kSize};
  GdiCanvas canvas_{bitmap_.dc(), fonts_};
};

TEST_F(GdiCanvasTest, RectanglesCoverExactlyTheirPixelsInTheirColour) {
  ASSERT_TRUE(bitmap_.ok());
  canvas_.FillRect(2, 3, 4, 5);
  // A zero or negative width or height must touch no pixel at all, not even an edge.
  canvas_.FillRect(20, 20, 0, 5);   // empty
  canvas_.FillRect(30, 30, 5, -1);  // empty
  std::set<std::pair<int, int>> expected;
  // The far edge is exclusive: FillRect(2, 3, 4, 5) covers x 2..5 and y 3..7, which is 20 pixels.
  for (int y = 3; y < 8; ++y) {
    for (int x = 2; x < 6; ++x) expected.insert({x, y});
  }
  EXPECT_EQ(Inked(), expected);
  EXPECT_EQ(At(2, 3), kInk);
  EXPECT_EQ(At(5, 7), kInk);
}

TEST_F(GdiCanvasTest, LinesIncludeBothEndPoints) {
  struct Case {
    int x0, y0, x1, y1;
    std::set<std::pair<int, int>> pixels;
  };
  // Covers both directions of one horizontal run, a vertical and a diagonal run, and a zero-length
  // line that must still mark its single pixel.
  const Case cases[] = {
      {1, 1, 4, 1, {{1, 1}, {2, 1}, {3, 1}, {4, 1}}},
      {4, 1, 1, 1, {{1, 1}, {2, 1}, {3, 1}, {4, 1}}},
      {2, 5, 2, 7, {{2, 5}, {2, 6}, {2, 7}}},
      {10, 10, 12, 12, {{10, 10}, {11, 11}, {12, 12}}},
      {9, 9, 9, 9, {{9, 9}}},
  };
  for (const Case& c : cases) {
    canvas_.SetColor(kPaper);
    canvas_.FillRect(0, 0, kSize, kSize);
    canvas_.SetColor(kInk);
    canvas_.Line(c.x0, c.y0, c.x1, c.y1);
    EXPECT_EQ(Inked(), c.pixels) << c.x0 << "," << c.y0 << " to " << c.x1 << "," << c.y1;
    // Checks the end point's exact colour, not just that it differs from paper.
    EXPECT_EQ(At(c.x1, c.y1), kInk);
  }
}

TEST_F(GdiCanvasTest, APathIsItsLinesWithEveryCornerAndBothEnds) {
  // The polyline is compared with the same segments drawn one by one with Line. (3, 8) is the last
  // point and must be drawn, and a one-point path must leave a single dot.
  const Point path[] = {{2, 2}, {6, 2}, {6, 5}, {3, 8}};
  canvas_.Polyline(path);
  const auto drawn = Inked();
  canvas_.SetColor(kPaper);
  canvas_.FillRect(0, 0, kSize, kSize);
  canvas_.SetColor(kInk);
  for (std::size_t i = 1; i < std::size(path); ++i) {
    canvas_.Line(path[i - 1].x, path[i - 1].y, path[i].x, path[i].y);
  }
  EXPECT_EQ(drawn, Inked());
  EXPECT_TRUE(drawn.contains({3, 8}));

  canvas_.SetColor(kPaper);
  canvas_.FillRect(0, 0, kSize, kSize);
  canvas_.SetColor(kInk);
  const Point dot[] = {{9, 9}};
  canvas_.Polyline(dot);
  EXPECT_EQ(Inked(), (std::set<std::pair<int, int>>{{9, 9}}));
}

TEST_F(GdiCanvasTest, ClippingDropsWhatIsOutsideUntilUnclipped) {
  // The clip covers x and y 10..14. The full fill must stay inside it, and the line at row 20 must
  // vanish entirely.
  canvas_.Clip(10, 10, 5, 5);
  canvas_.FillRect(0, 0, kSize, kSize);
  canvas_.Line(0, 20, 63, 20);
  std::set<std::pair<int, int>> expected;
  for (int y = 10; y < 15; ++y) {
    for (int x = 10; x < 15; ++x) expected.insert({x, y});
  }
  EXPECT_EQ(Inked(), expected);

  canvas_.Unclip();
  // Once unclipped, a line outside the old clip must reach the bitmap again.
  canvas_.Line(0, 40, 3, 40);
  EXPECT_EQ(At(0, 40), kInk);
}

TEST_F(GdiCanvasTest, TextIsDrawnInsideTheBoxItMeasures) {
  for (const FontSize size : {FontSize::kNormal, FontSize::kLarge}) {
    canvas_.SetColor(kPaper);
    canvas_.FillRect(0, 0, kSize, kSize);
    canvas_.SetColor(kInk);
    canvas_.SetFont(size);
    // "Hg" has an ascender and a descender, so its ink tests both the top and the bottom of the
    // measured box.
    const int width = canvas_.TextWidth("Hg");
    const int height = canvas_.TextHeight();
    ASSERT_GT(width, 0);
    canvas_.Text(4, 6, "Hg");
    const auto inked = Inked();
    ASSERT_FALSE(inked.empty());
    for (const auto& [x, y] : inked) {
      EXPECT_TRUE(x >= 4 && x < 4 + width && y >= 6 && y < 6 + height) << x << "," << y;
    }
  }
  canvas_.SetFont(FontSize::kNormal);
  const int normal_height = canvas_.TextHeight();
  canvas_.SetFont(FontSize::kLarge);
  // The two fonts are 13 and 40 pixels high, so the large text must be over twice as tall.
  EXPECT_GT(canvas_.TextHeight(), 2 * normal_height);
}

TEST_F(GdiCanvasTest, TextIsUtf8) {
  // The degree sign is one character; read as the system's code page it would be two ("Â°").
  EXPECT_LT(canvas_.TextWidth("\xC2\xB0"), canvas_.TextWidth("\xC3\x82\xC2\xB0"));
  // An empty string measures nothing.
  EXPECT_EQ(canvas_.TextWidth(""), 0);
}

TEST(BitmapTest, RefusesSizesThatAreNotPositive) {
  EXPECT_FALSE(Bitmap(0, 10).ok());
  EXPECT_FALSE(Bitmap(10, -1).ok());
  // A refused bitmap has no pixels to give.
  EXPECT_TRUE(Bitmap(0, 10).Rgb().empty());
}

}  // namespace
}  // namespace trend::win32
