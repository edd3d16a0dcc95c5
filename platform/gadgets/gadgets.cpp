#include "platform/gadgets/gadgets.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>
#include <thread>

#include "platform/gadgets/metrics.hpp"

namespace gadgets {

bool IsValidIcon(const Icon& icon) {
  auto is_pixel = [](char c) {
    return c == ' ' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  };
  return std::all_of(icon.rows.begin(), icon.rows.end(), [&](std::string_view row) {
    return row.size() == Icon::kSize && std::all_of(row.begin(), row.end(), is_pixel);
  });
}

// The thread gets the platform's default stack: a request as small as a few kilobytes cannot be
// honoured by every platform's threads, and nothing the bodies do needs less.
bool Toolkit::CreateThread(std::function<void(int)> body, int parameter) {
  try {
    std::thread([body = std::move(body), parameter] { body(parameter); }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void Toolkit::Delay(int milliseconds) {
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int CharacterHeight(int points, int dpi) {
  return static_cast<int>(std::lround(static_cast<double>(points) * dpi / 72.0));
}

Rect CentreOnScreen(const Rect& screen, int outer_width, int outer_height) {
  const int width = std::min(outer_width, screen.width);
  const int height = std::min(outer_height, screen.height);
  return Rect{screen.x + (screen.width - width) / 2, screen.y + (screen.height - height) / 2, width,
              height};
}

}  // namespace gadgets
