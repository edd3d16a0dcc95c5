// Ketrel: one window that follows the demo board through a HID controller component.
#include <clocale>

#include "ketrel/UnitMain.hpp"
#include "packaging/ketrel/ketrel.xpm"
#include "platform/notify/device_change_source.hpp"

int main() {
  std::setlocale(LC_ALL, "");  // the temperature is shown with the user's decimal separator
  forms::TApplication Application(forms::MakePlatformBackend());
  Application.SetIcon(ketrel_xpm);
  Application.CreateForm(Form1, notify::MakePlatformSource());
  Application.Run();
  return 0;
}
