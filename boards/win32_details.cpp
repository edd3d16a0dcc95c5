// Windows: the serial number string is asked of the HID driver (HidD_GetSerialNumberString, on a
// query handle that needs no access rights), and the device instance in the interface path
// ("\\?\hid#vid_aaaa&pid_ef22#7&2a3b&0&0000#{...}") names where the board is plugged, for a
// device without a serial number the same from one plug to the next in the same port.
#include <windows.h>

#include <string>

#include "boards/boards.hpp"

namespace boards::detail {
namespace {

using GetSerialFn = hidsys::Boolean(HIDSYS_CALL*)(hidsys::Handle device, void* buffer,
                                                  std::uint32_t length);

std::string Serial(const std::string& path) {
  hidsys::Services& system = hidsys::System();
  const hidsys::Module hid = system.LoadLibraryA(hidsys::kHidLibrary);
  if (hid == nullptr) return {};
  std::string serial;
  if (auto get = reinterpret_cast<GetSerialFn>(
          system.GetProcAddress(hid, "HidD_GetSerialNumberString"))) {
    const hidsys::Handle query = system.CreateFileA(
        path.c_str(), 0, hidsys::kFileShareRead | hidsys::kFileShareWrite, nullptr,
        hidsys::kOpenExisting, 0, nullptr);
    if (query != hidsys::kInvalidHandle && query != nullptr) {
      wchar_t text[127] = {};  // the longest string a USB string descriptor holds, and its NUL
      if (get(query, text, sizeof text - sizeof(wchar_t))) {
        for (const wchar_t* c = text; *c != 0; ++c) {
          serial += *c < 0x80 ? static_cast<char>(*c) : '?';
        }
      }
      system.CloseHandle(query);
    }
  }
  system.FreeLibrary(hid);
  return serial;
}

}  // namespace

void Describe(Board& board) {
  board.serial = Serial(board.path);
  std::size_t start = 0;
  for (int hash = 0; hash < 2 && start != std::string::npos; ++hash) {
    start = board.path.find('#', start);
    if (start != std::string::npos) ++start;
  }
  if (start == std::string::npos) return;
  board.port = board.path.substr(start, board.path.find('#', start) - start);
}

void LastError(const std::string& /*path*/, Board& board) {
  board.error = static_cast<long>(::GetLastError());
  board.reason = ErrorText(board.error);
}

std::string ErrorText(long error) {
  char* text = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length > 0 && text != nullptr ? std::string(text, length) : std::string();
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  if (message.empty()) message = "error " + std::to_string(error);
  return message;
}

bool IsAccessDenied(long error) { return error == ERROR_ACCESS_DENIED; }

}  // namespace boards::detail
