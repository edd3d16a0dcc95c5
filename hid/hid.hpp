// Pyrola's HID module: finds a HID device by its ids among the present interfaces, opens and
// closes handles on it, and moves raw reports over them, through hidsys::System().
//
// Nothing is remembered between calls: every HidDevicePresent and HidOpenDevice walks the
// system's list of present interfaces afresh and looks every entry it calls by name up again.
// Failures are results of 0, never exceptions.
//
// Threads: the library references are written by HidOpenLibraries and HidCloseLibraries, which
// run before any other thread uses the module and after the last one has; every other call keeps
// its state to itself and may run on any thread. The module does not guard a handle against
// being closed by one thread while another transfers on it: that is its owner's rule to keep.
#pragma once

#include <cstdint>

#include "platform/hidsys/services.hpp"

namespace hid {

// A handle on an open HID interface; 0 stands for none.
using HidHandle = std::uint32_t;

inline constexpr std::uint32_t kAnyVersion = 0xFFFF;

// Loads "hid.dll" and then "setupapi.dll" into HidLibrary and SetupLibrary (null for a load that
// failed). Always 0.
std::int32_t HidOpenLibraries();
// Releases the libraries HidOpenLibraries loaded and sets both references to null.
void HidCloseLibraries();

// The references HidOpenLibraries stored; null before it, after HidCloseLibraries and for a
// load that failed.
hidsys::Module HidLibrary();
hidsys::Module SetupLibrary();

// 1 when a present interface has these ids (low 16 bits of each; version 0xFFFF for any) and
// opens for a query without access rights, else 0.
std::int32_t HidDevicePresent(std::uint32_t product_id, std::uint32_t vendor_id,
                              std::uint32_t version = kAnyVersion);
// A handle open for reading and writing on the first interface with these ids that opens so,
// else 0. The caller owns the handle and releases it with HidClose.
HidHandle HidOpenDevice(std::uint32_t product_id, std::uint32_t vendor_id,
                        std::uint32_t version = kAnyVersion);
// Nonzero when the handle was closed; 0 for handle 0 (nothing is called) or a failed close.
std::int32_t HidClose(HidHandle handle);

// 1 while the handle's device is still attached, else 0 (handle 0 included): whether its
// attributes can still be read through the handle. After a transfer on the handle failed, this
// tells a device that is gone from one that refused the transfer.
std::int32_t HidDeviceAttached(HidHandle handle);

// Makes a read blocked on the handle, in any thread, and every later read on it return 0 at
// once: for a handle about to be closed while another thread may be reading with it. Nonzero on
// success; 0 for handle 0 (nothing is called) or a failed cancel.
std::int32_t HidCancel(HidHandle handle);

// Blocks until one input report (report id first) is in `buffer` or the read fails; gives the
// bytes read, 0 on failure. Handle 0, a null buffer or a length below 1 give 0 at once.
std::int32_t HidRead(HidHandle handle, void* buffer, std::int32_t length);
// Sends `buffer` (report id first) as one output report; gives the bytes written, 0 on failure.
// Handle 0, a null buffer or a length below 1 give 0 at once.
std::int32_t HidWrite(HidHandle handle, const void* buffer, std::int32_t length);

}  // namespace hid
