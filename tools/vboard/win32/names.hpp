// What the stand-in's parts share: the board program's control pipe, the device paths (each the
// name of the pipe that serves one device, with the device's identity in it) and the client side
// of the control channel.
//
// Several boards can run at once (parallel tests): each belongs to an instance, named by the
// environment variable VBOARD_INSTANCE ("default" without it). The DLLs and the board program
// read it, so a program started with it set sees that board's devices only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vboard::win32 {

struct Identity {
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  std::uint16_t version = 0;
};

std::string Instance();

// Instance and device names: 1 to 64 characters, none of them a blank, '#', '\' or '/'.
bool IsPlainName(const std::string& name);

std::string ControlPipeName(const std::string& instance);

// \\.\pipe\vboard#INSTANCE#NAME#vid_aaaa&pid_ef22&rev_0100
std::string DevicePath(const std::string& instance, const std::string& name, Identity identity);

// The identity of a device pipe, from the file name the system gives for a handle on it
// ("\vboard#INSTANCE#NAME#vid_...&pid_...&rev_...", the part after "\\.\pipe"); nothing for any
// other name.
std::optional<Identity> IdentityFromPipeName(const std::string& file_name);

// Sends one command line to the board program of `instance` and gives the lines of its answer,
// the last being "ok" or "error: ..."; nothing when no board program answers in time.
std::optional<std::vector<std::string>> CallBoard(const std::string& instance,
                                                  const std::string& command);

}  // namespace vboard::win32
