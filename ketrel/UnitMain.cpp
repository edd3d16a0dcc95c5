/*
 * Runs a small window for one demo board: whether a board was found, its temperature, six button
 * states, and six LEDs driven by check boxes. The layout and event bindings are constant records
 * that the constructor hands to ReadDescription, which pairs component names with fields and
 * handler names with methods. The HID controller joins as a form component, so its events bind the
 * same way. A device change rescans through HidCtlEnumerate, which keeps the board in BoardDevice;
 * incoming reports update the labels, and a click on any LED box sends the whole mask to
 * BoardDevice.
 */
#include "ketrel/UnitMain.hpp"

#include <clocale>
#include <cstdio>
#include <span>
#include <string>
#include <utility>

#include "platform/hidsys/services.hpp"
#include "platform/notify/device_change_source.hpp"
#include "protocol/board.hpp"

TForm1* Form1 = nullptr;

namespace {

using forms::ComponentRecord;
using forms::TAlignment;

const forms::TFont kFormFont{.Name = "MS Sans Serif", .Height = 11};
const forms::TFont kTemperatureFont{
    .Name = "Arial", .Height = 27, .Bold = true, .Color = forms::clBlue,
    .Charset = forms::TFontCharset::Ansi};

// All six LED boxes bind OnClick to the one handler CheckBox1Click, which reads every box
// whichever was clicked.
const std::vector<forms::EventBinding> kLedClick = {{"OnClick", "CheckBox1Click"}};

// The form as it was laid out: the form itself, then every component, its place and its
// settings. Two constants rather than one nested initialiser, on which GCC 12 at -O3 warns of a
// vector it takes for uninitialised.
const forms::FormRecord kForm1 = {
    .Name = "Form1",
    .Caption = "Vindar Ketrel Sample  tav3",
    .Left = 192,
    .Top = 107,
    .ClientWidth = 227,
    .ClientHeight = 219,
    .Color = forms::clBtnFace,
    .Font = kFormFont,
    .BorderIcons = {.SystemMenu = true, .Minimize = false, .Maximize = false},
    .Position = forms::TPosition::poScreenCenter,
    .Events = {{"OnShow", "FormShow"}}};
// Each LED box's Tag is its bit in the PORTB mask (1, 2, 4 … 32). Label9 to Label14 hold the
// states of buttons 1 to 6 and are found by name when data arrives. HidCtl has no bounds and binds
// its three events to form methods.
const std::vector<forms::ComponentRecord> kForm1Components = {
    {.Name = "Label1", .ClassName = "TLabel", .Parent = "Form1", .Bounds = {18, 4, 32, 13},
     .Caption = "Label1", .AutoSize = true},
    {.Name = "Shape1", .ClassName = "TShape", .Parent = "Form1", .Bounds = {16, 24, 121, 41},
     .Shape = forms::ShapeRecord{.Brush = {forms::clWhite}, .Pen = {forms::clBlack, 1}}},
    {.Name = "Label2", .ClassName = "TLabel", .Parent = "Form1", .Bounds = {24, 29, 105, 29},
     .Caption = "Label2", .Font = kTemperatureFont, .Color = forms::clWhite,
     .Alignment = TAlignment::taCenter, .AutoSize = false},
    {.Name = "GroupBox1", .ClassName = "TGroupBox", .Parent = "Form1",
     .Bounds = {16, 80, 81, 121}, .Caption = "Leds PORTB", .TabOrder = 0},
    {.Name = "CheckBox1", .ClassName = "TCheckBox", .Parent = "GroupBox1",
     .Bounds = {8, 16, 62, 17}, .Caption = "Led 1", .Tag = 1, .TabOrder = 0,
     .Events = kLedClick},
    {.Name = "CheckBox2", .ClassName = "TCheckBox", .Parent = "GroupBox1",
     .Bounds = {8, 32, 62, 17}, .Caption = "Led 2", .Tag = 2, .TabOrder = 1,
     .Events = kLedClick},
    {.Name = "CheckBox3", .ClassName = "TCheckBox", .Parent = "GroupBox1",
     .Bounds = {8, 48, 62, 17}, .Caption = "Led 3", .Tag = 4, .TabOrder = 2,
     .Events = kLedClick},
    {.Name = "CheckBox4", .ClassName = "TCheckBox", .Parent = "GroupBox1",
     .Bounds = {8, 64, 62, 17}, .Caption = "Led 4", .Tag = 8, .TabOrder = 3,
     .Events = kLedClick},
    {.Name = "CheckBox5", .ClassName = "TCheckBox", .Parent = "GroupBox1",
     .Bounds = {8, 80, 62, 17}, .Caption = "Led 5", .Tag = 16, .TabOrder = 4,
     .Events = kLedClick},
    {.Name = "CheckBox6", .ClassName = "TCheckBox", .Parent = "GroupBox1",
     .Bounds = {8, 96, 62, 17}, .Caption = "Led 6", .Tag = 32, .TabOrder = 5,
     .Events = kLedClick},
    {.Name = "GroupBox2", .ClassName = "TGroupBox", .Parent = "Form1",
     .Bounds = {112, 80, 105, 121}, .Caption = "Buttons PORTC", .TabOrder = 1},
    {.Name = "Label3", .ClassName = "TLabel", .Parent = "GroupBox2",
     .Bounds = {8, 16, 43, 13}, .Caption = "Button 1:", .AutoSize = true},
    {.Name = "Label4", .ClassName = "TLabel", .Parent = "GroupBox2",
     .Bounds = {8, 32, 43, 13}, .Caption = "Button 2:", .AutoSize = true},
    {.Name = "Label5", .ClassName = "TLabel", .Parent = "GroupBox2",
     .Bounds = {8, 48, 43, 13}, .Caption = "Button 3:", .AutoSize = true},
    {.Name = "Label6", .ClassName = "TLabel", .Parent = "GroupBox2",
     .Bounds = {8, 64, 43, 13}, .Caption = "Button 4:", .AutoSize = true},
    {.Name = "Label7", .ClassName = "TLabel", .Parent = "GroupBox2",
     .Bounds = {8, 80, 43, 13}, .Caption = "Button 5:", .AutoSize = true},
    {.Name = "Label8", .ClassName = "TLabel", .Parent = "GroupBox2",
     .Bounds = {8, 96, 43, 13}, .Caption = "Button 6:", .AutoSize = true},
    {.Name = "Label9", .ClassName = "TLabel", .Parent = "GroupBox2",
     .Bounds = {58, 16, 12, 13}, .Caption = "up", .AutoSize = true},
    {.Name = "Label10", .ClassName = "TLabel", .Parent = "GroupBox2",
     .Bounds = {58, 32, 12, 13}, .Caption = "up", .AutoSize = true},
    {.Name = "Label11", .ClassName = "TLabel", .Parent = "GroupBox2",
     .Bounds = {58, 48, 12, 13}, .Caption = "up", .AutoSize = true},
    {.Name = "Label12", .ClassName = "TLabel", .Parent = "GroupBox2",
     .Bounds = {58, 64, 12, 13}, .Caption = "up", .AutoSize = true},
    {.Name = "Label13", .ClassName = "TLabel", .Parent = "GroupBox2",
     .Bounds = {58, 80, 12, 13}, .Caption = "up", .AutoSize = true},
    {.Name = "Label14", .ClassName = "TLabel", .Parent = "GroupBox2",
     .Bounds = {58, 96, 12, 13}, .Caption = "up", .AutoSize = true},
    {.Name = "HidCtl", .ClassName = "TJvHidDeviceController",
     .Events = {{"OnEnumerate", "HidCtlEnumerate"},
                {"OnDeviceChange", "HidCtlDeviceChange"},
                {"OnDeviceData", "HidCtlDeviceData"}}},
};
const forms::FormDescription kForm1Description = {.Form = kForm1, .Components = kForm1Components};

// The HID controller as a component of the form, so that the stored description creates it and
// binds its events like those of any other component.
class HidControllerComponent final : public forms::TComponent,
                                     public hidctl::TJvHidDeviceController {
 public:
  // The controller works through the form's UI invoker and the system HID services, and takes
  // ownership of the device-change source.
  HidControllerComponent(ui::UiInvoker& ui, std::unique_ptr<notify::DeviceChangeSource> notices)
      : hidctl::TJvHidDeviceController(ui, hidsys::System(), std::move(notices)) {}

  // The three names match the Events of HidCtl's record; any other name gives false.
  bool SetEventHandler(std::string_view event, const std::any& handler) override {
    if (event == "OnEnumerate") return AssignHandler(OnEnumerate, handler);
    if (event == "OnDeviceChange") return AssignHandler(OnDeviceChange, handler);
    if (event == "OnDeviceData") return AssignHandler(OnDeviceData, handler);
    return false;
  }
};

// The user's decimal separator; "." when the locale gives none or one of several bytes, which a
// single-byte caption cannot hold.
char DecimalSeparator() {
  // localeconv reports the C library's current locale, the one selected through setlocale.
  const char* point = std::localeconv()->decimal_point;
  return point && point[0] && !point[1] ? point[0] : '.';
}

// Degrees with two decimals, halfway rounded up, and " °C" (degree sign 0xB0). A raw value
// counts sixteenths of a degree, that is raw * 25 / 4 hundredths: adding 2 before the division
// rounds halves up, exactly.
std::string TemperatureText(std::uint16_t raw) {
  // Example: raw 401 is 25.0625 degrees; 401 * 25 + 2 = 10027, / 4 = 2506, shown as "25.06". Raw 2
  // (0.125) gives 52 / 4 = 13, so "0.13". The largest raw, 65535, gives 409594, well inside
  // unsigned.
  const unsigned hundredths = (raw * 25u + 2) / 4;
  char text[32];
  // The literal is split after \xB0 because a hex escape would otherwise take the following C as
  // one of its digits.
  std::snprintf(text, sizeof text, "%u%c%02u \xB0" "C", hundredths / 100, DecimalSeparator(),
                hundredths % 100);
  return text;
}

}  // namespace

TForm1::TForm1(forms::TApplication& Application,
               std::unique_ptr<notify::DeviceChangeSource> Notices)
    : forms::TForm(Application) {
  using forms::Field;
  using forms::Method;
  // The names here must match kForm1Description: each Field name pairs with a component's Name and
  // each Method name with a handler named in an Events binding, such as CheckBox1Click.
  ReadDescription(
      kForm1Description,
      {.Fields = {Field("HidCtl", HidCtl),       Field("Label1", Label1),
                  Field("Label2", Label2),       Field("Shape1", Shape1),
                  Field("GroupBox1", GroupBox1), Field("CheckBox1", CheckBox1),
                  Field("CheckBox2", CheckBox2), Field("CheckBox3", CheckBox3),
                  Field("CheckBox4", CheckBox4), Field("CheckBox5", CheckBox5),
                  Field("CheckBox6", CheckBox6), Field("GroupBox2", GroupBox2),
                  Field("Label3", Label3),       Field("Label4", Label4),
                  Field("Label5", Label5),       Field("Label6", Label6),
                  Field("Label7", Label7),       Field("Label8", Label8),
                  Field("Label9", Label9),       Field("Label10", Label10),
                  Field("Label11", Label11),     Field("Label12", Label12),
                  Field("Label13", Label13),     Field("Label14", Label14)},
       .Methods = {Method("FormShow", this, &TForm1::FormShow),
                   Method("HidCtlDeviceChange", this, &TForm1::HidCtlDeviceChange),
                   Method("HidCtlEnumerate", this, &TForm1::HidCtlEnumerate),
                   Method("HidCtlDeviceData", this, &TForm1::HidCtlDeviceData),
                   Method("CheckBox1Click", this, &TForm1::CheckBox1Click)},
       .Classes = {{"TJvHidDeviceController", [&] {
                      // The factory captures the constructor's parameters by reference and moves
                      // Notices out, so it must run before the constructor returns and only once;
                      // a second call would get an empty source.
                      return std::make_unique<HidControllerComponent>(Application.Invoker(),
                                                                      std::move(Notices));
                    }}}});
}

void TForm1::FormShow(forms::TObject*) {
  // Every show forgets the board, so LED clicks are not sent until HidCtlEnumerate sets
  // BoardDevice again.
  BoardDevice = nullptr;
  Label1->SetCaption("No Device");
  Label2->SetCaption("OFF");
}

// A device change starts a fresh Enumerate, whose OnEnumerate event is bound to HidCtlEnumerate.
void TForm1::HidCtlDeviceChange(void*) { HidCtl->Enumerate(); }

bool TForm1::HidCtlEnumerate(hidctl::TJvHidDevice* HidDev, int Idx) {
  // Both captions are reset for every device offered and only a board sets Label1 again, so the
  // last device of a scan decides what Label1 shows.
  Label1->SetCaption("No HID device");
  Label2->SetCaption("OFF");
  if (board::IsBoard(HidDev->VendorID(), HidDev->ProductID())) {
    // HidCtl hands devices out to this form only, so a board that is checked out already is one
    // of ours, offered again by a later scan. Its check-out is refused; it stays the board, or
    // LED changes would stop reaching a board that is still attached.
    if (!HidCtl->CheckOutByIndex(BoardDevice, Idx) && HidDev->IsCheckedOut()) {
      // Reached only when the check-out was refused for a device already checked out; a refusal
      // for a device not checked out leaves BoardDevice as it was.
      BoardDevice = HidDev;
    }
    Label1->SetCaption("Discovered device");
    Refusals.Check();
  }
  return true;
}

// Any device that is read may report here; data too short for a report is ignored.
void TForm1::HidCtlDeviceData(hidctl::TJvHidDevice*, std::uint8_t, const std::uint8_t* Data,
                              std::uint16_t Size) {
  // A null Data becomes an empty span, so neither decoder reads through a null pointer whatever
  // Size says.
  const std::span<const std::uint8_t> data(Data, Data ? Size : 0);
  // The temperature is tried first; the buttons decoder sees only data that did not decode as a
  // temperature.
  if (const auto raw = board::DecodeTemperature(data)) {
    Label2->SetCaption(TemperatureText(raw->AsUnsigned()));
  } else if (const auto up = board::DecodeButtons(data)) {
    for (int i = 1; i <= board::kButtonCount; ++i) {
      // Button i's state label is Label(i + 8): button 1 is Label9, button 6 is Label14; a name
      // with no component is skipped.
      if (auto* state = FindComponent<forms::TLabel>("Label" + std::to_string(i + 8))) {
        state->SetCaption((*up)[i - 1] ? "up" : "down");
      }
    }
  }
}

// Sends the state of all six boxes, whichever one changed.
void TForm1::CheckBox1Click(forms::TObject*) {
  // The tags are bits, so the sum is a mask: boxes 1 and 3 checked give 1 + 4 = 5.
  int led_sum = 0;
  for (int n = 1; n <= board::kLedCount; ++n) {
    auto* box = FindComponent<forms::TCheckBox>("Checkbox" + std::to_string(n));
    if (box && box->Checked()) led_sum += box->Tag();
  }
  // The mask is built first but only sent while a board is held.
  if (!BoardDevice) return;
  // Six boxes sum to at most 63, so the cast to 8 bits loses nothing.
  const auto report = board::LedReport(static_cast<std::uint8_t>(led_sum));
  std::uint32_t written = 0;
  // written receives the count but is not read afterwards.
  BoardDevice->WriteFile(report.data(), static_cast<std::uint32_t>(report.size()), written);
}
