/*
 * Opens, sizes and removes files named by UTF-8 paths. On Windows, Widen turns the path and the
 * mode into UTF-16 for the wide C runtime calls; elsewhere the bytes go unchanged to the narrow
 * calls. IsRegularFile and FileSize share one stat of the open file's descriptor, so a pipe or
 * device gives no size.
 */
#include "trend/file_open.hpp"

#include <sys/stat.h>

#include <cerrno>

#ifdef _WIN32
#include <windows.h>
#endif

namespace trend {

#ifdef _WIN32
namespace {

// False when `text` is not valid UTF-8.
bool Widen(const std::string& text, std::wstring& wide) {
  wide.clear();
  if (text.empty()) return true;
  const int size = static_cast<int>(text.size());
  // The first call only measures the length in wide characters; MB_ERR_INVALID_CHARS makes bad
  // UTF-8 fail with 0 instead of being replaced.
  const int length =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (length <= 0) return false;
  wide.assign(static_cast<std::size_t>(length), L'\0');
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(),
                             length) == length;
}

}  // namespace
#endif

std::FILE* OpenFile(const std::string& utf8_path, const char* mode) {
#ifdef _WIN32
  std::wstring path, wide_mode;
  // A path that is not valid UTF-8 fails with EINVAL, so callers get an errno reason as for any
  // failed open.
  if (!Widen(utf8_path, path) || !Widen(mode, wide_mode)) {
    errno = EINVAL;
    return nullptr;
  }
  return _wfopen(path.c_str(), wide_mode.c_str());
#else
  return std::fopen(utf8_path.c_str(), mode);
#endif
}

namespace {

#ifdef _WIN32
using Status = struct _stat64;
bool Stat(std::FILE* file, Status& status) { return _fstat64(_fileno(file), &status) == 0; }
bool IsRegular(const Status& status) { return (status.st_mode & _S_IFMT) == _S_IFREG; }
#else
using Status = struct stat;
bool Stat(std::FILE* file, Status& status) { return fstat(fileno(file), &status) == 0; }
bool IsRegular(const Status& status) { return S_ISREG(status.st_mode); }
#endif

}  // namespace

bool IsRegularFile(std::FILE* file) {
  Status status{};
  return Stat(file, status) && IsRegular(status);
}

std::optional<std::uint64_t> FileSize(std::FILE* file) {
  Status status{};
  // A negative st_size is refused before the cast, which would otherwise wrap it to a huge
  // unsigned size.
  if (!Stat(file, status) || !IsRegular(status) || status.st_size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_size);
}

void RemoveFile(const std::string& utf8_path) {
  const int saved = errno;
#ifdef _WIN32
  std::wstring path;
  if (Widen(utf8_path, path)) _wremove(path.c_str());
#else
  std::remove(utf8_path.c_str());
#endif
  errno = saved;
}

}  // namespace trend
