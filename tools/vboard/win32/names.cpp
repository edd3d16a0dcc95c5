/*
 * Builds the board's pipe names and reads identities back out of them. The control pipe is
 * \\.\pipe\vboard#INSTANCE#control, and a device path is
 * \\.\pipe\vboard#INSTANCE#NAME#vid_XXXX&pid_XXXX&rev_XXXX. IdentityFromPipeName accepts only
 * names in the device path form. CallBoard sends one command to the control pipe and splits the
 * answer into lines.
 */
#include "tools/vboard/win32/names.hpp"

#include <windows.h>

#include <charconv>
#include <cstdio>

namespace vboard::win32 {
namespace {

constexpr char kPipePrefix[] = "\\\\.\\pipe\\";
constexpr char kFamily[] = "vboard#";
// How long a caller waits for a busy board program; it answers within milliseconds.
constexpr DWORD kCallTimeoutMs = 2000;
constexpr std::size_t kMaxAnswer = 64 * 1024;

// Keeps empty parts: "a\nb\n" gives {"a", "b", ""}, and an empty text gives one empty part.
std::vector<std::string> SplitAt(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

// Four lower-case hex digits after `key` ("vid_aaaa").
bool ParseField(const std::string& text, const char* key, std::uint16_t& value) {
  const std::string prefix = key;
  // The exact length rejects "vid_12345" as well as "vid_123".
  if (text.size() != prefix.size() + 4 || text.compare(0, prefix.size(), prefix) != 0) return false;
  const char* digits = text.data() + prefix.size();
  for (int i = 0; i < 4; ++i) {
    const char c = digits[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // The digits are checked first, so this cannot fail, and four hex digits always fit 16 bits.
  std::from_chars(digits, digits + 4, value, 16);
  return true;
}

}  // namespace

std::string Instance() {
  char value[80];
  const DWORD length = ::GetEnvironmentVariableA("VBOARD_INSTANCE", value, sizeof value);
  // 0 means the variable is unset or empty; a length at or past the buffer size is the size it
  // would need.
  if (length == 0 || length >= sizeof value) return "default";
  return value;
}

bool IsPlainName(const std::string& name) {
  // '#' would shift the fields IdentityFromPipeName splits at, and a pipe name may not contain a
  // backslash.
  return !name.empty() && name.size() <= 64 &&
         name.find_first_of(" \t\r\n#\\/") == std::string::npos;
}

std::string ControlPipeName(const std::string& instance) {
  return kPipePrefix + std::string(kFamily) + instance + "#control";
}

std::string DevicePath(const std::string& instance, const std::string& name, Identity identity) {
  char ids[32];
  // For vendor 0x00ab, product 0x0001, version 0x0100 this gives "vid_00ab&pid_0001&rev_0100",
  // lower case as ParseField requires.
  std::snprintf(ids, sizeof ids, "vid_%04x&pid_%04x&rev_%04x", identity.vendor, identity.product,
                identity.version);
  return kPipePrefix + std::string(kFamily) + instance + "#" + name + "#" + ids;
}

std::optional<Identity> IdentityFromPipeName(const std::string& file_name) {
  // The name is expected without the \\.\pipe part, starting at the backslash before the family.
  const std::string head = "\\" + std::string(kFamily);
  if (file_name.compare(0, head.size(), head) != 0) return std::nullopt;
  const std::vector<std::string> parts = SplitAt(file_name.substr(head.size()), '#');
  if (parts.size() != 3 || !IsPlainName(parts[0]) || !IsPlainName(parts[1])) return std::nullopt;
  const std::vector<std::string> ids = SplitAt(parts[2], '&');
  Identity identity;
  if (ids.size() != 3 || !ParseField(ids[0], "vid_", identity.vendor) ||
      !ParseField(ids[1], "pid_", identity.product) ||
      !ParseField(ids[2], "rev_", identity.version)) {
    return std::nullopt;
  }
  return identity;
}

std::optional<std::vector<std::string>> CallBoard(const std::string& instance,
                                                  const std::string& command) {
  std::string answer(kMaxAnswer, '\0');
  DWORD length = 0;
  const std::string name = ControlPipeName(instance);
  // Connects, writes the command, reads one message and closes, waiting up to kCallTimeoutMs for a
  // free instance. It fails when the answer exceeds kMaxAnswer.
  if (!::CallNamedPipeA(name.c_str(), const_cast<char*>(command.data()),
                        static_cast<DWORD>(command.size()), answer.data(),
                        static_cast<DWORD>(answer.size()), &length, kCallTimeoutMs)) {
    return std::nullopt;
  }
  answer.resize(length);
  std::vector<std::string> lines = SplitAt(answer, '\n');
  // Each answer line ends with '\n', so the last part is empty.
  if (lines.back().empty()) lines.pop_back();
  // An empty answer counts as no answer, so callers may always take back().
  if (lines.empty()) return std::nullopt;
  return lines;
}

}  // namespace vboard::win32
