// Trend.exe: the command line, the board's reader, the window, and a clean end.
#include <windows.h>
#include <shellapi.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/notify/device_change_source.hpp"
#include "trend/app.hpp"
#include "trend/live.hpp"
#include "trend/win32/utf.hpp"
#include "trend/win32/window.hpp"

namespace {

// The command line as UTF-8 words; a window program's main() gets the system's code page.
std::vector<std::string> Arguments() {
  std::vector<std::string> words;
  int count = 0;
  if (LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
    for (int i = 0; i < count; ++i) words.push_back(trend::win32::Narrow(wide[i]));
    ::LocalFree(wide);
  }
  if (words.empty()) words.emplace_back("Trend");
  return words;
}

}  // namespace

int main() {
  std::vector<std::string> words = Arguments();
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  std::string message;
  int exit_code = 0;
  auto options = trend::ParseOptions(static_cast<int>(words.size()), argv.data(), message,
                                     exit_code);
  if (!options) {
    // No console to write to: --help, --version and usage errors are shown in a box.
    ::MessageBoxW(nullptr, trend::win32::Widen(message).c_str(), L"Trend",
                  MB_OK | (exit_code == 0 ? MB_ICONINFORMATION : MB_ICONERROR));
    return exit_code;
  }

  trend::App app(std::move(*options),
                 std::make_unique<trend::LiveFeed>(notify::MakePlatformSource()));
  app.Start(trend::win32::Now());
  {
    trend::win32::MainWindow window(app);
    if (!window.Create(SW_SHOWDEFAULT)) {
      ::MessageBoxW(nullptr, L"The window could not be made.", L"Trend", MB_OK | MB_ICONERROR);
      return 1;
    }
    window.Run();
  }
  return 0;  // App's end stops the reader and closes the recording
}
