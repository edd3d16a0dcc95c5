// The panels' line about a board that cannot be opened, against the sandbox's boards.
#include "boards/refusal_notes.hpp"

#include <cstdio>
#include <memory>

#include "tests/unit/vboard/sandbox_fixture.hpp"

namespace vboard {
namespace {

class RefusalNotesTest : public SandboxTest {
 protected:
  // What the checks wrote since the last call.
  std::string Written() {
    std::string text;
    std::fflush(file_.get());
    std::fseek(file_.get(), static_cast<long>(read_), SEEK_SET);
    for (int c; (c = std::fgetc(file_.get())) != EOF;) text += static_cast<char>(c);
    read_ += text.size();
    return text;
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_{std::tmpfile(), &std::fclose};
  std::size_t read_ = 0;
};

TEST_F(RefusalNotesTest, OneLinePerRefusingBoardUntilItIsGoneOrOpens) {
  boards::RefusalNotes notes("pyrola", file_.get());
  DeviceConfig ready;
  ready.hidraw = 0;
  ASSERT_EQ(board().Plug(ready), "");
  DeviceConfig locked;
  locked.name = "locked";
  locked.hidraw = 2;
  locked.refuse_open = true;
  ASSERT_EQ(board().Plug(locked), "");

  notes.Check();
  EXPECT_EQ(Written(),
            "pyrola: the board /dev/hidraw2 cannot be opened: Permission denied; run boardctl "
            "doctor\n");
  notes.Check();
  notes.Check();
  EXPECT_EQ(Written(), "");

  // Gone and back: told again.
  ASSERT_EQ(board().Unplug("locked"), "");
  notes.Check();
  ASSERT_EQ(board().Replug("locked"), "");
  notes.Check();
  EXPECT_EQ(Written(),
            "pyrola: the board /dev/hidraw2 cannot be opened: Permission denied; run boardctl "
            "doctor\n");
}

}  // namespace
}  // namespace vboard
