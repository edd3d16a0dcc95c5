#include "pyrola/pyrola.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "hid/hid.hpp"
#include "platform/gadgets/headless/headless_toolkit.hpp"
#include "platform/hidsys/fake/fake_hid_services.hpp"
#include "pyrola/reading_handle.hpp"
#include "pyrola/window.hpp"

namespace {

using gadgets::GadgetKind;
using hidsys::FakeHidServices;
using Bytes = std::vector<std::uint8_t>;

const std::string kDegrees = " \xB0" "C";

class PyrolaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hid::HidOpenLibraries();
    pyrola::BuildWindow(toolkit);
    toolkit.HideWindow(pyrola::kWindow, false);
  }
  void TearDown() override { hid::HidCloseLibraries(); }

  // A reader pass on a thread of its own, which sets `done` when the pass is over.
  std::thread PassOnAnotherThread(std::atomic<bool>& done) {
    return std::thread([this, &done] {
      app.ReaderPass();
      done = true;
    });
  }
  // Serves the reader's hand-overs until it has finished its pass.
  bool ServeUntilDone(const std::atomic<bool>& done) {
    for (int slice = 0; slice < 6000 && !done; ++slice) {
      toolkit.ServeUntil([&] { return done.load(); }, std::chrono::milliseconds(5));
    }
    return done;
  }
  std::string Text(int gadget) { return toolkit.GetGadgetText(gadget); }
  std::vector<std::string> ButtonTexts() {
    std::vector<std::string> texts;
    for (int k = 1; k <= 6; ++k) texts.push_back(Text(pyrola::ButtonStateText(k)));
    return texts;
  }
  // Read/write handles the program holds on the board, oldest first.
  std::vector<hidsys::Handle> BoardHandles() {
    std::vector<hidsys::Handle> open;
    for (auto h : fake.OpenHandles()) {
      if (fake.AccessOf(h) != 0) open.push_back(h);
    }
    return open;
  }
  static std::string HandleText(hidsys::Handle h) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%jx",
                  static_cast<std::uintmax_t>(reinterpret_cast<std::uintptr_t>(h)));
    return text;
  }
  static std::string Hex(const Bytes& bytes) {
    std::string text;
    for (auto byte : bytes) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02x ", byte);
      text += hex;
    }
    return text;
  }
  // The handles named in CloseHandle calls recorded since the last ClearCalls().
  std::vector<std::string> ClosedHandles() {
    std::vector<std::string> closed;
    for (const auto& call : fake.Calls()) {
      if (call.name == "CloseHandle") closed.push_back(call.args.at(0));
    }
    return closed;
  }

  FakeHidServices fake;
  hidsys::ScopedSystem scope{fake};
  gadgets::HeadlessToolkit toolkit;
  pyrola::Pyrola app{toolkit};
};

// A whole panel over its own fake, for tests that need a fresh one per case.
struct Panel {
  Panel() {
    hid::HidOpenLibraries();
    pyrola::BuildWindow(toolkit);
  }
  ~Panel() { hid::HidCloseLibraries(); }
  std::vector<hidsys::Handle> BoardHandles() {
    std::vector<hidsys::Handle> open;
    for (auto h : fake.OpenHandles()) {
      if (fake.AccessOf(h) != 0) open.push_back(h);
    }
    return open;
  }
  std::string Text(int gadget) { return toolkit.GetGadgetText(gadget); }

  FakeHidServices fake;
  hidsys::ScopedSystem scope{fake};
  gadgets::HeadlessToolkit toolkit;
  pyrola::Pyrola app{toolkit};
};

TEST_F(PyrolaTest, WindowIsBuiltWithItsGadgetsHidden) {
  struct Row { int gadget; GadgetKind kind; int x, y, w, h; std::string text; unsigned flags; };
  std::vector<Row> rows = {
      {0, GadgetKind::kText, 4, 4, 162, 16, "No HID device", 1},
      {1, GadgetKind::kString, 16, 24, 140, 40, "OFF", 0x801},
      {2, GadgetKind::kFrame, 4, 70, 80, 144, "Leds PORTB", 0},
      {9, GadgetKind::kFrame, 100, 70, 120, 144, "Buttons PORTC", 0},
  };
  for (int k = 1; k <= 6; ++k) {
    const int y = 88 + 20 * (k - 1);
    const auto n = std::to_string(k);
    rows.push_back({k + 2, GadgetKind::kCheckBox, 20, y, 50, 16, "Led " + n, 0});
    rows.push_back({2 * k + 8, GadgetKind::kText, 104, y, 50, 16, "Button " + n + ":", 2});
    rows.push_back({2 * k + 9, GadgetKind::kText, 160, y, 50, 16, "Up", 0});
  }
  for (const auto& row : rows) {
    const auto* g = toolkit.FindGadget(row.gadget);
    ASSERT_NE(g, nullptr) << row.gadget;
    EXPECT_EQ(g->kind, row.kind) << row.gadget;
    EXPECT_EQ((std::array{g->x, g->y, g->width, g->height}),
              (std::array{row.x, row.y, row.w, row.h}))
        << row.gadget;
    EXPECT_EQ(g->text, row.text) << row.gadget;
    EXPECT_EQ(g->flags, row.flags) << row.gadget;
    EXPECT_EQ(g->state, 0) << row.gadget;
    // Only the temperature field and button 1's state text have a colour of their own.
    const auto colour = row.gadget == 1 ? std::optional<std::uint32_t>(0xDF0000)
                        : row.gadget == 11 ? std::optional<std::uint32_t>(0xC70000)
                                           : std::nullopt;
    EXPECT_EQ(g->front_colour, colour) << row.gadget;
  }
  EXPECT_EQ(toolkit.FindGadget(22), nullptr);

  const auto* font = toolkit.FindFont(pyrola::kTemperatureFont);
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(font->face, "Arial");
  EXPECT_EQ(font->pixel_height, 29);
  EXPECT_EQ(font->flags, 0x100u);
  EXPECT_EQ(toolkit.FindGadget(1)->font, font->handle);
  EXPECT_EQ(toolkit.FindGadget(0)->font, 0);

  const auto* window = toolkit.FindWindow(pyrola::kWindow);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->title, "Quelvo");
  EXPECT_EQ(window->inner_width, 230);
  EXPECT_EQ(window->inner_height, 220);
  EXPECT_EQ(window->flags, 0x10CA0001u);
  EXPECT_TRUE(window->sticky);
  EXPECT_FALSE(window->icon_rows.empty());
  EXPECT_EQ(toolkit.TabOrder(pyrola::kWindow), (std::vector<int>{1, 3, 4, 5, 6, 7, 8}));
}

TEST_F(PyrolaTest, PresenceChangesSwapHandlesAndTexts) {
  app.CheckPresence();  // absent, as at start: nothing to do
  EXPECT_TRUE(fake.OpenHandles().empty());
  EXPECT_TRUE(toolkit.text_changes().empty());

  const auto board = fake.AddBoard(0x0123);
  app.CheckPresence();
  const auto handles = BoardHandles();
  ASSERT_EQ(handles.size(), 2u);  // the writing handle, then the reading handle
  for (auto h : handles) EXPECT_EQ(fake.InterfaceOf(h), board);
  EXPECT_EQ(Text(pyrola::kStatusText), "Discovered device");
  EXPECT_EQ(Text(pyrola::kTemperatureField), "OFF");

  // While nothing changes, a tick opens, closes and writes nothing.
  fake.ClearCalls();
  const auto changes = toolkit.text_changes().size();
  app.CheckPresence();
  EXPECT_EQ(ClosedHandles().size(), 1u);  // the walk's own probe
  EXPECT_EQ(BoardHandles(), handles);
  EXPECT_EQ(toolkit.text_changes().size(), changes);

  fake.Unplug(board);
  fake.ClearCalls();
  app.CheckPresence();
  EXPECT_TRUE(fake.OpenHandles().empty());
  // The reading handle goes first, then the writing handle.
  EXPECT_EQ(ClosedHandles(), (std::vector{HandleText(handles[1]), HandleText(handles[0])}));
  const auto& last = toolkit.text_changes();
  ASSERT_GE(last.size(), 2u);
  EXPECT_EQ(last[last.size() - 2], (std::pair<int, std::string>{0, "No HID device"}));
  EXPECT_EQ(last.back(), (std::pair<int, std::string>{1, "OFF"}));
}

TEST_F(PyrolaTest, ReaderShowsEachReportByItsKind) {
  const auto board = fake.AddBoard();
  app.CheckPresence();
  const std::vector<std::string> all_up(6, "Up"), all_down(6, "Down");
  const std::vector<std::string> odd_down{"Down", "Up", "Down", "Up", "Down", "Up"};

  struct Step { Bytes report; std::string temperature; std::vector<std::string> buttons; };
  const Step steps[] = {
      {{0, 1, 0x90, 0x01}, "25.0" + kDegrees, all_up},    // a temperature leaves the buttons
      {{0, 2, 0x2A, 0x00}, "25.0" + kDegrees, odd_down},  // and a button report the temperature
      {{0, 2, 0xC0, 0x00}, "25.0" + kDegrees, all_down},  // bits 6 and 7 are no buttons
      {{0, 2, 0x3F, 0xFF}, "25.0" + kDegrees, all_up},
      {{0, 1, 0xE0, 0xFC}, "25.0" + kDegrees, all_up},    // -800: out of range, not shown
      {{0, 1, 0xE1, 0xFC}, "-49.9" + kDegrees, all_up},   // -799
      {{0, 1, 0xD1, 0x07}, "-49.9" + kDegrees, all_up},   // 2001: out of range
      {{0, 1, 0x00, 0x80}, "-49.9" + kDegrees, all_up},   // -32768
      {{0, 1, 0xD0, 0x07}, "125.0" + kDegrees, all_up},   // 2000
      {{9, 1, 0x00, 0x02}, "32.0" + kDegrees, all_up},    // the report id is not looked at
      {{0, 3, 0x2A, 0x00}, "32.0" + kDegrees, all_up},    // unknown kinds change nothing
      {{0, 0, 0x2A, 0x00}, "32.0" + kDegrees, all_up},
      // Reports too short for their kind change nothing, whatever earlier reports left behind.
      {{0, 2, 0x2A, 0x00}, "32.0" + kDegrees, odd_down},
      {{0, 1}, "32.0" + kDegrees, odd_down},
      {{0, 1, 0xA0}, "32.0" + kDegrees, odd_down},
      {{0, 2, 0x3F}, "32.0" + kDegrees, odd_down},
      {{0, 2}, "32.0" + kDegrees, odd_down},
      {{0}, "32.0" + kDegrees, odd_down},
      {{}, "32.0" + kDegrees, odd_down},  // nothing read: the last report, too short, once more
  };
  for (const auto& step : steps) {
    fake.QueueInput(board, step.report);
    app.ReaderPass();
    EXPECT_EQ(Text(pyrola::kTemperatureField), step.temperature) << Hex(step.report);
    EXPECT_EQ(ButtonTexts(), step.buttons) << Hex(step.report);
  }
}

TEST_F(PyrolaTest, FailedReadActsOnTheLastReportUntilTheBoardIsShownGone) {
  const auto board = fake.AddBoard();
  app.ReaderPass();  // no reading handle: nothing read, nothing shown
  EXPECT_EQ(fake.CountCalls("ReadFile"), 0);
  app.CheckPresence();
  fake.QueueInput(board, {0, 2, 0x01, 0});
  app.ReaderPass();

  fake.Unplug(board);  // the read fails before the next tick notices
  const auto before = toolkit.text_changes().size();
  app.ReaderPass();
  ASSERT_EQ(toolkit.text_changes().size(), before + 6);  // the same six texts once more
  EXPECT_EQ(ButtonTexts(), (std::vector<std::string>{"Up", "Down", "Down", "Down", "Down", "Down"}));

  app.CheckPresence();  // absent: "No HID device", "OFF"
  const auto after_absent = toolkit.text_changes().size();
  fake.Replug(board);
  app.ReaderPass();  // no handle now
  EXPECT_EQ(toolkit.text_changes().size(), after_absent);

  app.CheckPresence();  // present again, with fresh handles
  const auto after_present = toolkit.text_changes().size();
  fake.Unplug(board);
  app.ReaderPass();  // fails at once; the buffer's report is from before the absent state
  EXPECT_EQ(toolkit.text_changes().size(), after_present);
}

// Two boards, or one pulled out and plugged in again between ticks: the opened board's device
// goes while a board stays present. A failed read or write on the dead handle makes the next tick
// let the handles go and open the board that is there now.
TEST(PyrolaPanel, HandleOfAGoneBoardIsReplacedAtTheNextTickWhileAnotherBoardStays) {
  enum class NoticedBy { kRead, kWrite };
  struct Case {
    const char* name;
    bool replug;  // the same board back, instead of a second one staying
    NoticedBy noticed_by;
  };
  const Case cases[] = {{"second board, read", false, NoticedBy::kRead},
                        {"second board, write", false, NoticedBy::kWrite},
                        {"replugged, read", true, NoticedBy::kRead}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Panel panel;
    auto& [fake, scope, toolkit, app] = panel;
    const auto first = fake.AddBoard();
    const auto second = c.replug ? first : fake.AddBoard();
    app.CheckPresence();
    fake.QueueInput(first, {0, 1, 0x90, 0x01});
    app.ReaderPass();
    ASSERT_EQ(toolkit.GetGadgetText(pyrola::kTemperatureField), "25.0" + kDegrees);

    fake.Unplug(first);
    if (c.replug) fake.Replug(first);
    app.CheckPresence();  // a board is still present: nothing is known to have changed yet
    EXPECT_EQ(toolkit.GetGadgetText(pyrola::kTemperatureField), "25.0" + kDegrees);
    if (c.noticed_by == NoticedBy::kRead) {
      app.ReaderPass();
    } else {
      toolkit.Click(pyrola::LedBox(1));
      app.WriteLeds();
    }
    app.CheckPresence();
    EXPECT_EQ(toolkit.GetGadgetText(pyrola::kStatusText), "Discovered device");
    EXPECT_EQ(toolkit.GetGadgetText(pyrola::kTemperatureField), "OFF");
    const auto handles = panel.BoardHandles();
    ASSERT_EQ(handles.size(), 2u);  // the dead ones closed, fresh ones on the board now present
    for (auto h : handles) EXPECT_EQ(fake.InterfaceOf(h), second);

    fake.QueueInput(second, {0, 1, 0x00, 0x02});
    app.ReaderPass();
    EXPECT_EQ(toolkit.GetGadgetText(pyrola::kTemperatureField), "32.0" + kDegrees);
    toolkit.Click(pyrola::LedBox(2));
    app.WriteLeds();
    ASSERT_FALSE(fake.Writes().empty());
    EXPECT_EQ(fake.Writes().back().handle, handles[0]);
    app.CheckPresence();  // settled: a tick changes nothing
    EXPECT_EQ(fake.OpenHandles().size(), 2u);
    EXPECT_EQ(toolkit.GetGadgetText(pyrola::kTemperatureField), "32.0" + kDegrees);
  }
}

// A read that fails on a board that is still attached, or one cancelled by a presence change,
// does not count as the board being gone.
TEST_F(PyrolaTest, FailedReadOnAnAttachedBoardKeepsTheHandles) {
  const auto board = fake.AddBoard();
  app.CheckPresence();
  const auto handles = BoardHandles();
  fake.CancelIoEx(handles.at(1), nullptr);  // reads on it now fail, the board stays attached
  app.ReaderPass();
  app.CheckPresence();
  EXPECT_EQ(BoardHandles(), handles);
  EXPECT_EQ(fake.InterfaceOf(handles.at(1)), board);
}

// Every open of the board found first is refused: each tick tries again, so a good board plugged
// in beside it, or the same board once it opens, is taken up at the next tick.
TEST(PyrolaPanel, PresentBoardWithoutAnyOpenHandleIsOpenedAgainEachTick) {
  for (bool same_board : {false, true}) {
    SCOPED_TRACE(same_board ? "same board opens later" : "good board beside it");
    Panel panel;
    auto& [fake, scope, toolkit, app] = panel;
    const auto refusing = fake.AddBoard();
    fake.RefuseOpen(refusing, FakeHidServices::Refusal::kReadWrite);
    app.CheckPresence();
    EXPECT_EQ(toolkit.GetGadgetText(pyrola::kStatusText), "Discovered device");
    toolkit.Click(pyrola::LedBox(1));
    app.WriteLeds();
    EXPECT_EQ(toolkit.messages().size(), 1u);
    app.CheckPresence();  // still nothing to open
    EXPECT_TRUE(fake.OpenHandles().empty());

    FakeHidServices::InterfaceId good = refusing;
    if (same_board) {
      fake.RefuseOpen(refusing, FakeHidServices::Refusal::kNone);
    } else {
      good = fake.AddBoard();
    }
    const auto changes = toolkit.text_changes().size();
    app.CheckPresence();
    const auto open = fake.OpenHandles();
    ASSERT_EQ(open.size(), 2u);
    for (auto h : open) EXPECT_EQ(fake.InterfaceOf(h), good);
    EXPECT_EQ(toolkit.text_changes().size(), changes);  // it read "Discovered device" already
    fake.QueueInput(good, {0, 1, 0x90, 0x01});
    app.ReaderPass();
    EXPECT_EQ(toolkit.GetGadgetText(pyrola::kTemperatureField), "25.0" + kDegrees);
    toolkit.Click(pyrola::LedBox(1));
    app.WriteLeds();
    EXPECT_EQ(toolkit.messages().size(), 1u);
    ASSERT_EQ(fake.Writes().size(), 1u);
    EXPECT_EQ(fake.Writes()[0].interface_id, good);
  }
}

// One of the two opens is refused: the handle that opened stays, and each tick tries the missing
// one again, so reading or writing begins as soon as the board lets itself be opened.
TEST(PyrolaPanel, HandleWhoseOpenWasRefusedIsOpenedAgainAtEachTick) {
  for (const bool writing_refused : {true, false}) {
    SCOPED_TRACE(writing_refused ? "writing handle refused" : "reading handle refused");
    Panel panel;
    auto& [fake, scope, toolkit, app] = panel;
    const auto board = fake.AddBoard();
    // The presence check opens the writing handle first, then the reading handle; while
    // `refusing` holds, the open of the refused one fails, at the first check and after it.
    int opens = 0;
    bool refusing = true;
    fake.SetCallHook([&, &services = fake](const FakeHidServices::Call& call) {
      if (call.name != "CreateFileA" || call.args.at(1) == "0x0") return;  // a probe
      ++opens;
      const bool refuse = refusing && (opens > 2 || (opens == 1) == writing_refused);
      services.RefuseOpen(board, refuse ? FakeHidServices::Refusal::kReadWrite
                                        : FakeHidServices::Refusal::kNone);
    });

    app.CheckPresence();
    EXPECT_EQ(panel.Text(pyrola::kStatusText), "Discovered device");
    const auto kept = panel.BoardHandles();
    ASSERT_EQ(kept.size(), 1u);
    if (writing_refused) fake.QueueInput(board, {0, 1, 0x90, 0x01});
    app.ReaderPass();  // without a reading handle, reads nothing
    toolkit.Click(pyrola::LedBox(1));
    app.WriteLeds();
    EXPECT_EQ(fake.CountCalls("ReadFile"), writing_refused ? 1 : 0);
    EXPECT_EQ(toolkit.messages().size(), writing_refused ? 1u : 0u);  // "No HID device"

    const auto changes = toolkit.text_changes().size();
    app.CheckPresence();  // still refused: tried once more, the open handle stays
    EXPECT_EQ(opens, 3);
    EXPECT_EQ(panel.BoardHandles(), kept);

    refusing = false;
    app.CheckPresence();
    EXPECT_EQ(opens, 4);
    const auto handles = panel.BoardHandles();
    ASSERT_EQ(handles.size(), 2u);
    EXPECT_EQ(handles[0], kept[0]);
    EXPECT_EQ(toolkit.text_changes().size(), changes);

    fake.QueueInput(board, {0, 1, 0x00, 0x02});
    app.ReaderPass();
    EXPECT_EQ(panel.Text(pyrola::kTemperatureField), "32.0" + kDegrees);
    app.WriteLeds();
    ASSERT_FALSE(fake.Writes().empty());
    // The handle kept is the writing one when the reading open was refused.
    EXPECT_EQ(fake.Writes().back().handle == kept[0], !writing_refused);
    app.CheckPresence();  // settled: nothing more to open
    EXPECT_EQ(opens, 4);
    EXPECT_EQ(panel.BoardHandles(), handles);
    fake.SetCallHook(nullptr);
  }
}

TEST_F(PyrolaTest, TextsOfAReadMadeBeforeTheAbsentStateNeverReachTheWindow) {
  const auto board = fake.AddBoard();
  app.CheckPresence();
  const auto reading = BoardHandles().at(1);
  fake.QueueInput(reading, {0, 1, 0x90, 0x01});

  std::atomic<bool> done{false};
  std::thread reader = PassOnAnotherThread(done);
  // Once the read has begun, the board is reported gone (it refuses even a query open) while the
  // reader waits to hand its texts to this thread.
  while (fake.CountCalls("ReadFile") == 0) std::this_thread::yield();
  fake.RefuseOpen(board, FakeHidServices::Refusal::kAll);
  app.CheckPresence();
  ASSERT_TRUE(ServeUntilDone(done));
  reader.join();

  EXPECT_EQ(Text(pyrola::kTemperatureField), "OFF");
  EXPECT_EQ(toolkit.text_changes().back(), (std::pair<int, std::string>{1, "OFF"}));
  EXPECT_TRUE(fake.OpenHandles().empty());  // the reading handle was closed once the read ended
}

TEST_F(PyrolaTest, ReleasingTheReadingHandleWakesABlockedReadAndClosesItAfterwards) {
  const auto board = fake.AddBoard();
  app.CheckPresence();
  const auto reading = BoardHandles().at(1);
  std::atomic<bool> done{false};
  std::thread reader = PassOnAnotherThread(done);
  ASSERT_TRUE(fake.WaitForBlockedReads(1));
  fake.RefuseOpen(board, FakeHidServices::Refusal::kAll);
  app.CheckPresence();  // must not wait for the reader
  ASSERT_TRUE(ServeUntilDone(done));
  reader.join();
  EXPECT_TRUE(fake.OpenHandles().empty());
  const auto closed = ClosedHandles();
  EXPECT_EQ(std::count(closed.begin(), closed.end(), HandleText(reading)), 1);
}

// A driver that ignores the cancel: the read stays blocked, and the presence check, the LED
// writer and the texts go on without it. When the read ends at last, its report is not shown and
// its handle is closed once.
TEST_F(PyrolaTest, ReadThatIgnoresTheCancelHoldsUpNothingOnTheUiThread) {
  const auto board = fake.AddBoard();
  fake.IgnoreCancel(board);
  app.CheckPresence();
  const auto stuck = BoardHandles().at(1);
  std::atomic<bool> done{false};
  std::thread reader = PassOnAnotherThread(done);
  ASSERT_TRUE(fake.WaitForBlockedReads(1));

  fake.RefuseOpen(board, FakeHidServices::Refusal::kAll);
  app.CheckPresence();  // absent: the cancel goes unanswered
  EXPECT_EQ(Text(pyrola::kStatusText), "No HID device");
  fake.RefuseOpen(board, FakeHidServices::Refusal::kNone);
  app.CheckPresence();  // present again: fresh handles beside the stuck read
  EXPECT_EQ(Text(pyrola::kStatusText), "Discovered device");
  toolkit.Click(pyrola::LedBox(1));
  app.WriteLeds();
  EXPECT_EQ(fake.Writes().size(), 1u);
  EXPECT_FALSE(done);

  fake.QueueInput(stuck, {0, 1, 0x90, 0x01});
  ASSERT_TRUE(ServeUntilDone(done));
  reader.join();
  EXPECT_EQ(Text(pyrola::kTemperatureField), "OFF");
  const auto closed = ClosedHandles();
  EXPECT_EQ(std::count(closed.begin(), closed.end(), HandleText(stuck)), 1);
  EXPECT_EQ(BoardHandles().size(), 2u);
}

// The cancel is made outside any lock the reader needs: a cancel that returns only once the
// reader has finished its pass (as a waiting cancel would) still returns. The handle is closed
// once, after both.
TEST_F(PyrolaTest, CancelIsMadeWithoutHoldingWhatTheReaderNeeds) {
  const auto board = fake.AddBoard();
  app.CheckPresence();
  const auto reading = BoardHandles().at(1);
  std::atomic<bool> done{false};
  std::atomic<bool> reader_finished_during_cancel{false};
  fake.SetCallHook([&](const FakeHidServices::Call& call) {
    if (call.name != "CancelIoEx") return;
    fake.QueueInput(reading, {0, 0, 0, 0});  // ends the read; kind 0 shows nothing
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    reader_finished_during_cancel = done.load();
  });
  std::thread reader = PassOnAnotherThread(done);
  ASSERT_TRUE(fake.WaitForBlockedReads(1));
  fake.RefuseOpen(board, FakeHidServices::Refusal::kAll);
  app.CheckPresence();
  reader.join();
  fake.SetCallHook(nullptr);
  EXPECT_TRUE(reader_finished_during_cancel);
  const auto closed = ClosedHandles();
  EXPECT_EQ(std::count(closed.begin(), closed.end(), HandleText(reading)), 1);
  EXPECT_TRUE(fake.OpenHandles().empty());
}

TEST_F(PyrolaTest, LedWriterSendsAllSixBoxesOrSaysThereIsNoBoard) {
  // No board: a message box per click, nothing sent, and the box keeps its mark.
  toolkit.Click(pyrola::LedBox(2));
  app.WriteLeds();
  ASSERT_EQ(toolkit.messages().size(), 1u);
  EXPECT_EQ(toolkit.messages()[0].title, "Quelvo");
  EXPECT_EQ(toolkit.messages()[0].text, "No HID device");
  EXPECT_EQ(toolkit.messages()[0].flags, gadgets::kMessageError);
  EXPECT_EQ(toolkit.GetGadgetState(pyrola::LedBox(2)), 1);
  toolkit.Click(pyrola::LedBox(2));
  app.WriteLeds();
  EXPECT_EQ(toolkit.messages().size(), 2u);

  // Finding the board sends nothing by itself.
  fake.AddBoard();
  app.CheckPresence();
  EXPECT_TRUE(fake.Writes().empty());

  struct Click { int led; std::uint8_t sent; };
  const Click clicks[] = {
      {1, 0x01}, {3, 0x05}, {6, 0x25}, {2, 0x27}, {4, 0x2F}, {5, 0x3F},
      {1, 0x3E}, {2, 0x3C}, {3, 0x38}, {4, 0x30}, {5, 0x20}, {6, 0x00},
      {6, 0x20}, {6, 0x00},  // two clicks on one box: two reports
  };
  for (const auto& click : clicks) {
    toolkit.Click(pyrola::LedBox(click.led));
    app.WriteLeds();
  }
  const auto writes = fake.Writes();
  ASSERT_EQ(writes.size(), std::size(clicks));
  const auto writing = BoardHandles().at(0);
  for (std::size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].bytes, (Bytes{0x00, clicks[i].sent})) << i;
    EXPECT_EQ(writes[i].handle, writing) << i;
  }
  EXPECT_EQ(toolkit.messages().size(), 2u);
}

TEST_F(PyrolaTest, EventLoopActsOnPresenceTicksAndLedBoxesOnly) {
  fake.AddBoard();
  using gadgets::EventType;
  struct Case { gadgets::Event event; bool goes_on; int walks; std::size_t writes; };
  const Case cases[] = {
      {{EventType::kTimer, 0, 2}, true, 0, 0},
      {{EventType::kTimer, 0, 1}, true, 3, 0},  // found: a walk and two opens
      {{EventType::kTimer, 0, 1}, true, 1, 0},
      {{EventType::kGadget, 0, 1}, true, 0, 0},
      {{EventType::kGadget, 0, 2}, true, 0, 0},
      {{EventType::kGadget, 0, 3}, true, 0, 1},
      {{EventType::kGadget, 0, 8}, true, 0, 1},
      {{EventType::kGadget, 0, 9}, true, 0, 0},
      {{EventType::kGadget, 0, 11}, true, 0, 0},
      {{EventType::kCloseWindow, 0, 0}, false, 0, 0},
  };
  for (const auto& c : cases) {
    fake.ClearCalls();
    const auto writes = fake.Writes().size();
    EXPECT_EQ(app.HandleEvent(c.event), c.goes_on);
    EXPECT_EQ(fake.CountCalls("SetupDiGetClassDevsA"), c.walks);
    EXPECT_EQ(fake.Writes().size() - writes, c.writes);
  }
}

TEST(ReadingHandleTest, ReaderWaitsForAHandleUntilOneIsAdopted) {
  FakeHidServices fake;
  hidsys::ScopedSystem scope(fake);
  hid::HidOpenLibraries();
  fake.AddBoard();
  pyrola::ReadingHandle reading;
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    reading.WaitForHandle();
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(returned);
  reading.Adopt(0);  // none: still nothing to read with
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(returned);
  reading.Adopt(hid::HidOpenDevice(0xEF22, 0xAAAA));
  reader.join();
  EXPECT_TRUE(returned);
  reading.Release();
  EXPECT_TRUE(fake.OpenHandles().empty());
  hid::HidCloseLibraries();
}

// The whole program on the headless toolkit: start-up with the board attached, a loop whose
// script is empty (so it closes at once), and an exit while the reader is blocked in a read.
TEST(PyrolaRun, StartsWithTheBoardFoundAndExitsZeroWithAReadBlocked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeHidServices fake;
        hidsys::ScopedSystem scope(fake);
        fake.AddBoard();
        auto* toolkit = new gadgets::HeadlessToolkit;
        auto* app = new pyrola::Pyrola(*toolkit);
        toolkit->SetIdleWait(std::chrono::milliseconds(50));
        const int code = app->Run();
        const bool blocked = fake.WaitForBlockedReads(1);
        std::fprintf(stderr, "first text '%s', shut down %d, read blocked %d, libraries %d\n",
                     toolkit->text_changes().at(0).second.c_str(), toolkit->shut_down() ? 1 : 0,
                     blocked ? 1 : 0, fake.LoadedLibraries());
        std::_Exit(code);  // no destructor of statics while the reader is blocked
      },
      ::testing::ExitedWithCode(0),
      "first text 'Discovered device', shut down 1, read blocked 1, libraries 0");
}

}  // namespace
