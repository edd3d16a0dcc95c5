// The board as a person plays with it: six lamps that follow the LED reports, six buttons that
// stay down while held, a temperature slider, and plug/unplug.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tools/vboard/account.hpp"
#include "tools/vboard/board.hpp"

namespace vboard {

class BoardWindow {
 public:
  // `device` names the board the window shows and drives.
  BoardWindow(Board& board, std::string device);
  ~BoardWindow();
  BoardWindow(const BoardWindow&) = delete;
  BoardWindow& operator=(const BoardWindow&) = delete;

  // Connects to the display and shows the window. `user`: the account the window is shown for,
  // when vboard runs as root for another user. Gives an error text, empty on success.
  std::string Open(const std::string& title, const std::optional<Account>& user);
  // Runs the window on the calling thread until it is closed or Close() is called.
  void Run();
  // Closes the window; any thread may call it, also before Run().
  void Close();

  struct Widgets;

 private:
  std::unique_ptr<Widgets> widgets_;
};

}  // namespace vboard
