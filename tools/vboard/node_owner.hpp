// Kernel mode for a vboard that runs as root for another user: that user's programs must be able
// to open the nodes the kernel makes (root's alone, unless a udev rule says otherwise).
#pragma once

#include <chrono>
#include <string>

#include "tools/vboard/account.hpp"

namespace vboard {

// Gives /dev/hidrawN to `owner`. Where udev runs, it sets each new node's owner and mode by its
// rules, so the node is given only once udev has handled the device (or once `patience` ran
// out), lest udev take it back. Gives an error text, empty on success.
std::string GiveNode(int hidraw, const Account& owner, std::chrono::milliseconds patience);

}  // namespace vboard
