// boardctl's commands. Each writes its data to `out`, its messages to `err`, and gives the exit
// code.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "boardctl/options.hpp"
#include "boardctl/stopper.hpp"

namespace boardctl {

// Lines to a stream; a line that cannot be written (a closed pipe) marks the output broken, and
// every command ends quietly on a broken output.
class Output {
 public:
  Output(std::FILE* stream, bool flush_each_line) : stream_(stream), flush_(flush_each_line) {}
  bool Line(std::string_view text);
  bool broken() const { return broken_; }

 private:
  std::FILE* stream_;
  bool flush_;
  bool broken_ = false;
};

struct Context {
  const Options& options;
  Output& out;
  std::FILE* err;
  Stopper& stopper;
  void Message(const std::string& text) const;
  // The attached boards that the selection chooses, and what to say when it chooses none.
  std::vector<boards::Board> SelectedBoards() const;
  const char* NoBoardText() const;
};

int List(const Context& context);
int Status(const Context& context);
int Watch(const Context& context);
int Leds(const Context& context);
int Doctor(const Context& context);  // doctor_linux.cpp, doctor_win32.cpp

// The whole program: parses `arguments` (without the program name) and runs the command.
int Run(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err,
        Stopper& stopper);

// The exit code for a board that cannot be opened.
int ExitFor(const boards::Board& board);

}  // namespace boardctl
