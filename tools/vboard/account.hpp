// The account a device's node belongs to, where that is not vboard's own: a vboard running as
// root serves the user whose programs use the board. Linux only: the Windows board's pipes are
// the caller's own.
#pragma once

#include <sys/fsuid.h>
#include <sys/types.h>
#include <unistd.h>

namespace vboard {

struct Account {
  uid_t uid;
  gid_t gid;
};

// While it lives, the calling thread touches files with the rights of `account`, when vboard runs
// as root: what the thread makes is the account's own, and no link in a folder the account
// controls leads the thread anywhere the account could not go itself. File rights belong to the
// thread, so the others keep root's meanwhile. Without root it changes nothing.
class FileRightsOf {
 public:
  explicit FileRightsOf(const Account& account) : switched_(::geteuid() == 0) {
    if (!switched_) return;
    old_gid_ = static_cast<gid_t>(::setfsgid(account.gid));
    old_uid_ = static_cast<uid_t>(::setfsuid(account.uid));
  }
  ~FileRightsOf() {
    if (!switched_) return;
    ::setfsuid(old_uid_);
    ::setfsgid(old_gid_);
  }
  FileRightsOf(const FileRightsOf&) = delete;
  FileRightsOf& operator=(const FileRightsOf&) = delete;

 private:
  const bool switched_;
  uid_t old_uid_ = 0;
  gid_t old_gid_ = 0;
};

}  // namespace vboard
