// Files named by UTF-8 paths, on Windows too, where the narrow std::fopen reads a path in the
// system's code page and cannot name most non-ASCII files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace trend {

// std::fopen's modes ("rb", "wb", ...). Null with errno set when the file cannot be opened.
std::FILE* OpenFile(const std::string& utf8_path, const char* mode);

// Whether `file` is an ordinary file on disk rather than a device or a pipe (/dev/full, say): only
// such a file is removed when it was left half-written.
bool IsRegularFile(std::FILE* file);
// The size of an open file in bytes, also past 2 GiB on 32-bit Windows; nothing if not known.
std::optional<std::uint64_t> FileSize(std::FILE* file);
// Removes the file; keeps errno, so that the reason of the failure that led here stays.
void RemoveFile(const std::string& utf8_path);

}  // namespace trend
