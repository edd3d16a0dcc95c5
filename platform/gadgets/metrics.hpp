// Sizes and positions that every backend computes the same way.
#pragma once

namespace gadgets {

// Character height in pixels of a font of `points` on a display of `dpi` dots per inch:
// points x dpi / 72, rounded to the nearest integer (halves away from zero).
int CharacterHeight(int points, int dpi);

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

// The outer rectangle of a window of the given outer size centred on `screen`: each side is
// capped at the screen's, and the offsets from the screen's corner are the halves of what is
// left, truncated towards zero.
Rect CentreOnScreen(const Rect& screen, int outer_width, int outer_height);

}  // namespace gadgets
