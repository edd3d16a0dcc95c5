/*
 * Prints one line per newly refusing board, and remembers the refusing paths from one check to the
 * next.
 */
#include "boards/refusal_notes.hpp"

#include "boards/boards.hpp"

namespace boards {

void RefusalNotes::Check() {
  std::set<std::string> refusing;
  for (const Board& board : List()) {
    if (board.access == Access::kReady) continue;
    refusing.insert(board.path);
    if (told_.contains(board.path)) continue;
    std::fprintf(out_, "%s: the board %s cannot be opened: %s; run boardctl doctor\n",
                 program_.c_str(), board.path.c_str(), board.reason.c_str());
    std::fflush(out_);
  }
  // Replacing the set forgets boards that are gone or ready, so a later refusal is told again.
  told_ = std::move(refusing);
}

}  // namespace boards
