// Ketrel's form with the real HID controller over scripted HID services, without a window.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#ifndef _WIN32
#include <unistd.h>
#endif
#include <vector>

#include "ketrel/UnitMain.hpp"
#include "platform/hidsys/fake/fake_hid_services.hpp"
#include "platform/notify/fake/fake_source.hpp"
#include "tests/unit/forms/pump.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Id = hidsys::FakeHidServices::InterfaceId;

// The program with its form shown and the first scan not yet run.
struct Ketrel {
  Ketrel() {
    auto source = std::make_unique<notify::FakeDeviceChangeSource>();
    notices = source.get();
    app.CreateForm(form, std::move(source));
    form->Show();
  }

  // Runs what the controller has queued for the UI thread: scans and their events.
  void Pump() { app.ProcessMessages(); }

  // Serves the UI thread until `done` holds, as reports arrive from read threads.
  bool PumpUntil(const std::function<bool()>& done) { return forms::testing::PumpUntil(app, done); }

  // The system announces a change of devices.
  void Rescan() {
    ASSERT_TRUE(notices->Notify());
    Pump();
  }

  void Report(const Bytes& data) {
    form->HidCtlDeviceData(nullptr, 0, data.data(), static_cast<std::uint16_t>(data.size()));
  }

  std::vector<std::string> ButtonTexts() const {
    return {form->Label9->Caption(),  form->Label10->Caption(), form->Label11->Caption(),
            form->Label12->Caption(), form->Label13->Caption(), form->Label14->Caption()};
  }

  // The LED reports that reached each interface, in order.
  std::vector<std::pair<Id, Bytes>> LedWrites() const {
    std::vector<std::pair<Id, Bytes>> writes;
    for (const auto& write : fake.Writes()) writes.emplace_back(write.interface_id, write.bytes);
    return writes;
  }

  hidsys::FakeHidServices fake;
  hidsys::ScopedSystem scope{fake};
  forms::TApplication app{forms::MakeHeadlessBackend()};
  TForm1* form = nullptr;
  notify::FakeDeviceChangeSource* notices = nullptr;
};

const std::vector<std::string> kAllUp(6, "up");

TEST(KetrelTest, StartTextsAndWhatTheFirstScanShowsForEachDeviceList) {
  enum Device { kBoard, kOther };
  struct Case {
    std::vector<Device> devices;
    const char* status;
  };
  const Case cases[] = {
      {{}, "No Device"},  // no handler is called: the start texts stay
      {{kBoard}, "Discovered device"},
      {{kOther, kBoard}, "Discovered device"},
      {{kBoard, kOther}, "No HID device"},  // every device overwrites the texts
      {{kOther}, "No HID device"},
  };
  for (const Case& c : cases) {
    Ketrel ketrel;
    for (Device device : c.devices) {
      if (device == kBoard) {
        ketrel.fake.AddBoard();
      } else {
        ketrel.fake.AddOtherDevices(1);
      }
    }
    EXPECT_EQ(ketrel.form->Label1->Caption(), "No Device");
    EXPECT_EQ(ketrel.form->Label2->Caption(), "OFF");
    EXPECT_EQ(ketrel.ButtonTexts(), kAllUp);
    for (auto* box : {ketrel.form->CheckBox1, ketrel.form->CheckBox6}) EXPECT_FALSE(box->Checked());

    ketrel.Pump();
    EXPECT_EQ(ketrel.form->Label1->Caption(), c.status) << c.devices.size() << " devices";
    EXPECT_EQ(ketrel.form->Label2->Caption(), "OFF");
  }
}

TEST(KetrelTest, TemperatureTextsHaveTwoDecimalsRoundedHalfUpAndNoSign) {
  const struct {
    std::uint16_t raw;
    const char* text;
  } cases[] = {
      {0x0190, "25.00"}, {1, "0.06"},        {2, "0.13"},  // 0.125 rounds up
      {0, "0.00"},       {10, "0.63"},       {0xFFF0, "4095.00"},
      {0x8000, "2048.00"}, {0xFFFF, "4095.94"},
  };
  Ketrel ketrel;
  for (const auto& c : cases) {
    ketrel.Report({0x01, static_cast<std::uint8_t>(c.raw), static_cast<std::uint8_t>(c.raw >> 8)});
    EXPECT_EQ(ketrel.form->Label2->Caption(), std::string(c.text) + " \xB0" "C") << c.raw;
  }
}

// Switches the numbers to a locale whose decimal separator is a comma; false when there is none.
bool UseCommaLocale() {
#ifdef _WIN32
  return std::setlocale(LC_NUMERIC, "German_Germany.1252") != nullptr;
#else
  // None with a comma may be installed, so a locale of nothing but its numbers is compiled.
  const auto locales = std::filesystem::temp_directory_path() /
                       ("ketrel-test-locale-" + std::to_string(getpid()));
  std::filesystem::create_directories(locales);
  std::ofstream(locales / "comma.src")
      << "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\nEND LC_NUMERIC\n";
  // -c: the other categories are missing on purpose; localedef warns about them and exits 1, so
  // whether it worked shows in setlocale.
  const std::string build = "localedef -c -i " + (locales / "comma.src").string() +
                            " -f ANSI_X3.4-1968 " + (locales / "comma").string() +
                            " >/dev/null 2>&1";
  [[maybe_unused]] const int warned = std::system(build.c_str());
  setenv("LOCPATH", locales.c_str(), 1);
  const bool switched = std::setlocale(LC_NUMERIC, "comma") != nullptr;
  std::filesystem::remove_all(locales);
  return switched;
#endif
}

// The separator comes from the user's locale.
TEST(KetrelTest, TheLocalesDecimalSeparatorIsUsed) {
  if (!UseCommaLocale()) GTEST_SKIP() << "no locale with a decimal comma";

  Ketrel ketrel;
  ketrel.Report({0x01, 0x90, 0x01});
  std::setlocale(LC_NUMERIC, "C");
  EXPECT_EQ(ketrel.form->Label2->Caption(), "25,00 \xB0" "C");
}

TEST(KetrelTest, ButtonReportsSetEachStateText) {
  const struct {
    std::uint8_t bits;
    std::vector<std::string> texts;
  } cases[] = {
      {0x15, {"up", "down", "up", "down", "up", "down"}},
      {0xFF, kAllUp},
      {0xC0, std::vector<std::string>(6, "down")},  // bits 6 and 7 are not buttons
      {0x21, {"up", "down", "down", "down", "down", "up"}},
  };
  Ketrel ketrel;
  for (const auto& c : cases) {
    ketrel.Report({0x02, c.bits, 0x00});
    EXPECT_EQ(ketrel.ButtonTexts(), c.texts) << int{c.bits};
  }
}

TEST(KetrelTest, ShortAndUnknownReportsChangeNothing) {
  Ketrel ketrel;
  ketrel.Report({0x02, 0x00, 0x00});
  ketrel.Report({0x01, 0x90, 0x01});
  const auto buttons = ketrel.ButtonTexts();
  for (const Bytes& report : {Bytes{}, Bytes{0x01}, Bytes{0x01, 0x20}, Bytes{0x02, 0x3F},
                              Bytes{0x03, 0x3F, 0x00}, Bytes{0x00, 0x3F, 0x01}}) {
    ketrel.Report(report);
  }
  ketrel.form->HidCtlDeviceData(nullptr, 0, nullptr, 0);
  EXPECT_EQ(ketrel.form->Label2->Caption(), "25.00 \xB0" "C");
  EXPECT_EQ(ketrel.ButtonTexts(), buttons);
}

TEST(KetrelTest, ReportsReadFromTheBoardReachTheCaptions) {
  Ketrel ketrel;
  const Id board = ketrel.fake.AddBoard();
  ketrel.Pump();
  ketrel.fake.QueueInput(board, {0x00, 0x02, 0x15, 0x00});
  ketrel.fake.QueueInput(board, {0x00, 0x01});  // a read of two bytes: too short to show
  ketrel.fake.QueueInput(board, {0x00, 0x01, 0x90, 0x01});
  ASSERT_TRUE(ketrel.PumpUntil([&] { return ketrel.form->Label2->Caption() != "OFF"; }));
  EXPECT_EQ(ketrel.form->Label2->Caption(), "25.00 \xB0" "C");
  EXPECT_EQ(ketrel.ButtonTexts(),
            (std::vector<std::string>{"up", "down", "up", "down", "up", "down"}));
}

TEST(KetrelTest, EveryBoxChangeSendsTheStateOfAllSixToTheBoard) {
  Ketrel ketrel;
  const Id board = ketrel.fake.AddBoard();
  ketrel.Pump();
  ketrel.form->CheckBox1->SetChecked(true);
  ketrel.form->CheckBox3->SetChecked(true);
  ketrel.form->CheckBox6->SetChecked(true);
  ketrel.form->CheckBox6->SetChecked(false);
  ketrel.form->CheckBox1->SetChecked(false);
  ketrel.form->CheckBox3->SetChecked(false);
  const std::vector<std::pair<Id, Bytes>> expected = {
      {board, {0x00, 0x01}}, {board, {0x00, 0x05}}, {board, {0x00, 0x25}},
      {board, {0x00, 0x05}}, {board, {0x00, 0x04}}, {board, {0x00, 0x00}}};
  EXPECT_EQ(ketrel.LedWrites(), expected);
}

TEST(KetrelTest, WithoutABoardBoxChangesSendNothing) {
  Ketrel ketrel;
  ketrel.fake.AddOtherDevices(2);
  ketrel.form->CheckBox2->SetChecked(true);  // before the first scan
  ketrel.Pump();
  ketrel.form->CheckBox4->SetChecked(true);
  EXPECT_TRUE(ketrel.fake.Writes().empty());
  EXPECT_EQ(ketrel.form->Label1->Caption(), "No HID device");
}

TEST(KetrelTest, AnUnpluggedBoardGetsNothingUntilItIsPluggedInAgain) {
  Ketrel ketrel;
  const Id board = ketrel.fake.AddBoard();
  ketrel.Pump();
  ketrel.fake.QueueInput(board, {0x00, 0x01, 0x90, 0x01});
  ASSERT_TRUE(ketrel.PumpUntil([&] { return ketrel.form->Label2->Caption() != "OFF"; }));

  ketrel.fake.Unplug(board);
  ketrel.Rescan();
  // No device is left: no handler runs and the last texts stay.
  EXPECT_EQ(ketrel.form->Label1->Caption(), "Discovered device");
  EXPECT_EQ(ketrel.form->Label2->Caption(), "25.00 \xB0" "C");
  ketrel.form->CheckBox2->SetChecked(true);
  EXPECT_TRUE(ketrel.fake.Writes().empty());

  ketrel.fake.Replug(board);
  ketrel.Rescan();
  EXPECT_EQ(ketrel.form->Label2->Caption(), "OFF");
  EXPECT_TRUE(ketrel.fake.Writes().empty()) << "the boxes are sent again only on a change";
  ketrel.form->CheckBox5->SetChecked(true);
  EXPECT_EQ(ketrel.LedWrites(), (std::vector<std::pair<Id, Bytes>>{{board, {0x00, 0x12}}}));
}

TEST(KetrelTest, WhenOtherDevicesRemainAfterAnUnplugTheTextsSaySo) {
  Ketrel ketrel;
  ketrel.fake.AddOtherDevices(1);
  const Id board = ketrel.fake.AddBoard();
  ketrel.Pump();
  ASSERT_EQ(ketrel.form->Label1->Caption(), "Discovered device");
  ketrel.fake.Unplug(board);
  ketrel.Rescan();
  EXPECT_EQ(ketrel.form->Label1->Caption(), "No HID device");
  EXPECT_EQ(ketrel.form->Label2->Caption(), "OFF");
}

TEST(KetrelTest, OfTwoBoardsTheLaterGetsTheLedsAndBothAreShown) {
  Ketrel ketrel;
  const Id first = ketrel.fake.AddBoard();
  const Id second = ketrel.fake.AddBoard();
  ketrel.Pump();
  ketrel.form->CheckBox4->SetChecked(true);
  EXPECT_EQ(ketrel.LedWrites(), (std::vector<std::pair<Id, Bytes>>{{second, {0x00, 0x08}}}));

  ketrel.fake.QueueInput(first, {0x00, 0x01, 0x10, 0x00});
  ASSERT_TRUE(ketrel.PumpUntil([&] { return ketrel.form->Label2->Caption() == "1.00 \xB0" "C"; }));
  ketrel.fake.QueueInput(second, {0x00, 0x01, 0x20, 0x00});
  ASSERT_TRUE(ketrel.PumpUntil([&] { return ketrel.form->Label2->Caption() == "2.00 \xB0" "C"; }));
}

// A scan that finds another device offers the checked-out board again; the refused check-out
// does not cost the form its board.
TEST(KetrelTest, ABoardOfferedAgainWhileCheckedOutKeepsGettingTheLeds) {
  for (int boards : {1, 2}) {
    Ketrel ketrel;
    Id last = 0;
    for (int i = 0; i < boards; ++i) last = ketrel.fake.AddBoard();
    ketrel.Pump();
    ketrel.fake.AddOtherDevices(1);
    ketrel.Rescan();
    EXPECT_EQ(ketrel.form->Label1->Caption(), "No HID device") << "the new device came last";
    ketrel.form->CheckBox1->SetChecked(true);
    EXPECT_EQ(ketrel.LedWrites(), (std::vector<std::pair<Id, Bytes>>{{last, {0x00, 0x01}}}))
        << boards << " boards";
  }
}

// A board that still opens but fails every read: the window keeps its texts rather than flipping
// them with a fresh device object on every failure, LED changes still reach it, and once it reads
// again its reports are shown.
TEST(KetrelTest, ABoardWhoseReadsFailKeepsItsTextsAndItsLeds) {
  Ketrel ketrel;
  const Id board = ketrel.fake.AddBoard();
  ketrel.fake.FailReads(board);
  int enumerations = 0;
  const hidctl::TJvHidEnumerateEvent enumerate = ketrel.form->HidCtl->OnEnumerate;
  ketrel.form->HidCtl->OnEnumerate = [&](hidctl::TJvHidDevice* device, int index) {
    ++enumerations;
    return enumerate(device, index);
  };
  ketrel.Pump();
  forms::testing::PumpFor(ketrel.app, std::chrono::milliseconds(500));
  EXPECT_EQ(enumerations, 1);
  EXPECT_EQ(ketrel.form->Label1->Caption(), "Discovered device");
  EXPECT_EQ(ketrel.form->Label2->Caption(), "OFF");
  ketrel.form->CheckBox3->SetChecked(true);
  EXPECT_EQ(ketrel.LedWrites(), (std::vector<std::pair<Id, Bytes>>{{board, {0x00, 0x04}}}));

  ketrel.fake.FailReads(board, false);
  ketrel.fake.QueueInput(board, {0x00, 0x01, 0x90, 0x01});
  ASSERT_TRUE(ketrel.PumpUntil([&] { return ketrel.form->Label2->Caption() != "OFF"; }));
  EXPECT_EQ(ketrel.form->Label2->Caption(), "25.00 \xB0" "C");
}

}  // namespace
