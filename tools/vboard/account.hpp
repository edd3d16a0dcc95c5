// The account a device's node belongs to, where that is not vboard's own: a vboard running as
// root serves the user whose programs use the board. Linux only: the Windows board's pipes are
// the caller's own.
#pragma once

#include <sys/types.h>

namespace vboard {

struct Account {
  uid_t uid;
  gid_t gid;
};

}  // namespace vboard
