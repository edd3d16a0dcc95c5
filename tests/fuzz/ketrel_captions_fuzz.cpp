// Ketrel's form taking any report data: the temperature caption and the button captions it makes.
// The form runs headless over scripted HID services, and its data handler is called as the HID
// controller calls it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ketrel/UnitMain.hpp"
#include "platform/forms/backend.hpp"
#include "platform/hidsys/fake/fake_hid_services.hpp"
#include "platform/notify/device_change_source.hpp"
#include "protocol/board.hpp"
#include "tests/fuzz/check.hpp"

namespace {

struct Ketrel {
  Ketrel() {
    app.CreateForm(form, std::unique_ptr<notify::DeviceChangeSource>());
    form->Show();
  }

  hidsys::FakeHidServices fake;
  hidsys::ScopedSystem scope{fake};
  forms::TApplication app{forms::MakeHeadlessBackend()};
  TForm1* form = nullptr;
};

// "4095.94 °C": digits, the C locale's point, two digits, then " °C" (Latin-1 degree sign);
// gives the value in hundredths.
bool ParseHundredths(const std::string& text, long& hundredths) {
  const std::string unit = " \xB0" "C";
  if (text.size() < unit.size() + 4 ||
      text.compare(text.size() - unit.size(), unit.size(), unit) != 0) {
    return false;
  }
  const std::string number = text.substr(0, text.size() - unit.size());
  if (number[number.size() - 3] != '.') return false;
  hundredths = 0;
  for (std::size_t i = 0; i < number.size(); ++i) {
    if (i == number.size() - 3) continue;
    if (number[i] < '0' || number[i] > '9') return false;
    hundredths = hundredths * 10 + (number[i] - '0');
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Ketrel& ketrel = *new Ketrel;  // one form for the whole run, as in the program
  TForm1& form = *ketrel.form;
  if (size < 1) return 0;  // the report id byte, then the data
  const std::uint8_t report_id = data[0];
  const std::uint8_t* report = size > 1 ? data + 1 : nullptr;  // no data comes as a null pointer
  const auto length = static_cast<std::uint16_t>(size - 1);

  const std::string before = form.Label2->Caption();
  form.HidCtlDeviceData(nullptr, report_id, report, length);
  const std::span<const std::uint8_t> bytes(report, report ? length : 0);

  if (const auto raw = board::DecodeTemperature(bytes)) {
    long hundredths = 0;
    FUZZ_CHECK(ParseHundredths(form.Label2->Caption(), hundredths));
    // Two decimals of raw / 16 degrees, halves rounded up.
    const double exact = raw->AsUnsigned() * 100.0 / 16.0;
    FUZZ_CHECK(hundredths - exact <= 0.5 && exact - hundredths < 0.5);
  } else {
    FUZZ_CHECK(form.Label2->Caption() == before);
  }
  if (const auto up = board::DecodeButtons(bytes)) {
    forms::TLabel* states[] = {form.Label9,  form.Label10, form.Label11,
                               form.Label12, form.Label13, form.Label14};
    for (int k = 0; k < board::kButtonCount; ++k) {
      FUZZ_CHECK(states[k]->Caption() == ((*up)[k] ? "up" : "down"));
    }
  }
  return 0;
}
