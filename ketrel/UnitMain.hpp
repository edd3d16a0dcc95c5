// Ketrel's main form: whether the demo board was found, its temperature, its six buttons, and six
// check boxes that switch its LEDs. The board is followed through the form's HID controller.
#pragma once

#include <cstdint>
#include <memory>

#include "boards/refusal_notes.hpp"
#include "platform/forms/application.hpp"
#include "platform/forms/components.hpp"
#include "platform/forms/form.hpp"
#include "platform/hidctl/hid_controller.hpp"

namespace notify {
class DeviceChangeSource;
}

class TForm1 : public forms::TForm {
 public:
  // `Notices` tells the HID controller of device changes (null: none).
  TForm1(forms::TApplication& Application, std::unique_ptr<notify::DeviceChangeSource> Notices);

  hidctl::TJvHidDeviceController* HidCtl = nullptr;
  forms::TLabel* Label1 = nullptr;
  forms::TLabel* Label2 = nullptr;
  forms::TShape* Shape1 = nullptr;
  forms::TGroupBox* GroupBox1 = nullptr;
  forms::TCheckBox* CheckBox1 = nullptr;
  forms::TCheckBox* CheckBox2 = nullptr;
  forms::TCheckBox* CheckBox3 = nullptr;
  forms::TCheckBox* CheckBox4 = nullptr;
  forms::TCheckBox* CheckBox5 = nullptr;
  forms::TCheckBox* CheckBox6 = nullptr;
  forms::TGroupBox* GroupBox2 = nullptr;
  forms::TLabel* Label3 = nullptr;
  forms::TLabel* Label4 = nullptr;
  forms::TLabel* Label5 = nullptr;
  forms::TLabel* Label6 = nullptr;
  forms::TLabel* Label7 = nullptr;
  forms::TLabel* Label8 = nullptr;
  forms::TLabel* Label9 = nullptr;
  forms::TLabel* Label10 = nullptr;
  forms::TLabel* Label11 = nullptr;
  forms::TLabel* Label12 = nullptr;
  forms::TLabel* Label13 = nullptr;
  forms::TLabel* Label14 = nullptr;

  void FormShow(forms::TObject* Sender);
  void HidCtlDeviceChange(void* Sender);
  bool HidCtlEnumerate(hidctl::TJvHidDevice* HidDev, int Idx);
  void HidCtlDeviceData(hidctl::TJvHidDevice* HidDev, std::uint8_t ReportID,
                        const std::uint8_t* Data, std::uint16_t Size);
  void CheckBox1Click(forms::TObject* Sender);

 private:
  // The checked-out board that LED reports go to, or null. HidCtl owns it.
  hidctl::TJvHidDevice* BoardDevice = nullptr;
  // Says on standard error why a board that is found cannot be opened.
  boards::RefusalNotes Refusals{"ketrel"};
};

extern TForm1* Form1;
