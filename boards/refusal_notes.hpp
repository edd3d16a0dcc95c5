// The panels show a board that is attached but cannot be opened only as found. This tells the
// person who started them why: one line on standard error per such board, naming the device,
// the system's reason and `boardctl doctor`; once per board, not at every check, and again only
// after the board was gone or opened in between.
#pragma once

#include <cstdio>
#include <set>
#include <string>

namespace boards {

class RefusalNotes {
 public:
  explicit RefusalNotes(std::string program, std::FILE* out = stderr)
      : program_(std::move(program)), out_(out) {}

  // Looks at the boards attached now and writes a line for each refusing one not yet told of.
  void Check();

 private:
  std::string program_;
  std::FILE* out_;
  std::set<std::string> told_;  // paths of refusing boards already told of
};

}  // namespace boards
