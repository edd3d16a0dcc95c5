// Every way a person or the system asks Pyrola.exe and Ketrel.exe to end, with the board attached
// and the reader waiting in a read that no report ends: each ends the program with exit code 0.
// How long that takes is measured by bench/windows/close-times.sh, not asserted here.
#include "tests/e2e-windows/panel.hpp"
#include "tests/wait_until.hpp"

namespace e2e_windows {
namespace {

struct Case {
  const char* name;
  const Program* program;
  CloseWay way;

  friend void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }
};

class CloseE2e : public PanelTest, public ::testing::WithParamInterface<Case> {};

TEST_P(CloseE2e, EndsTheProgramWithExitCodeZero) {
  const Case& c = GetParam();
  Start(c.program->exe, c.program->title, true);
  ASSERT_TRUE(WaitUntilReading(*c.program));
  RequestClose(c.way);
  EXPECT_EQ(WaitForExit(test_support::kPatience), std::optional<DWORD>(0));
}

const Case kCases[] = {
    {"PyrolaCloseMessage", &kPyrola, CloseWay::kCloseMessage},
    {"PyrolaTaskkill", &kPyrola, CloseWay::kTaskkill},
    {"PyrolaEndSession", &kPyrola, CloseWay::kEndSession},
    {"KetrelCloseMessage", &kKetrel, CloseWay::kCloseMessage},
    {"KetrelTaskkill", &kKetrel, CloseWay::kTaskkill},
    {"KetrelEndSession", &kKetrel, CloseWay::kEndSession},
};

INSTANTIATE_TEST_SUITE_P(Ways, CloseE2e, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace e2e_windows
