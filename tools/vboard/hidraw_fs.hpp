// A FUSE file system whose files behave like hidraw nodes: /dev/hidrawN of the sandbox links to
// the file hidrawN here.
//
// What a program sees on an open node, as on a kernel hidraw node of a device without numbered
// reports:
//   - each open file has its own queue of input reports (64 at most; a report that finds it full
//     is dropped); a report sent while nobody has the node open is lost;
//   - read() gives one report per call, truncated to the buffer; it blocks while the queue is
//     empty (EAGAIN with O_NONBLOCK) and can be interrupted by a signal;
//   - write() passes each call on as one output report; fewer than 2 bytes fail with EINVAL;
//   - poll() gives POLLIN when a report is queued and POLLOUT while the device is there;
//   - after unplug: queued reports are still delivered, then read() fails with EIO, write() and
//     ioctls with ENODEV, poll() gives POLLERR|POLLHUP, and the file is gone (ENOENT);
//   - HIDIOCGRAWINFO, HIDIOCGRDESCSIZE, HIDIOCGRDESC, HIDIOCGRAWNAME/PHYS/UNIQ are answered;
//   - opening a device that refuses opens fails with EACCES.
//
// Threads: the FUSE requests are served on one thread of this class; Add, Remove and Deliver come
// from any thread. One mutex guards all state; the output sink is called with it held (so that
// SetOutputSink({}) cuts it off for good) and must not call back. A read that has to wait is parked and answered
// later, exactly once, by whoever takes it off the parked list under the mutex: a delivery, an
// unplug, an interrupt or the unmount. A parked read only takes reports once its interrupt
// callback is registered ("armed"), because registering it may call back at once and must happen
// without the mutex held, before anyone else may answer (and so free) the request.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/vboard/device.hpp"
#include "tools/vboard/account.hpp"
#include "tools/vboard/transport.hpp"

struct fuse_session;
struct fuse_pollhandle;
struct fuse_req;
struct fuse_file_info;

namespace vboard {

class HidrawFs {
 public:
  HidrawFs();
  ~HidrawFs();  // unmounts
  HidrawFs(const HidrawFs&) = delete;
  HidrawFs& operator=(const HidrawFs&) = delete;

  // Mounts the file system on the (existing, empty) folder and starts serving it. Needs the
  // right to mount (root, or root of a user namespace). The files are mode 0600 and belong to
  // `owner`, else to vboard's user; for another owner the kernel admits that account by the
  // files' modes. Gives an error text, empty on success.
  std::string Mount(const std::string& folder, std::optional<Account> owner = std::nullopt);
  void Unmount();

  void SetOutputSink(Transport::OutputSink sink);

  // The file hidraw<N> appears for the device.
  void Add(Serial serial, int hidraw, const DeviceConfig& config);
  // Unplug: open files fail from now on (after their queued reports) and the file disappears.
  void Remove(Serial serial);
  // Queues an input report on every open file of the device. False when the device is unknown.
  bool Deliver(Serial serial, const Bytes& report);
  int OpenCount(Serial serial) const;

 private:
  struct Node {
    Serial serial;
    int hidraw;
    std::uint64_t ino;
    DeviceConfig config;
    bool plugged = true;
  };
  struct ParkedRead {
    fuse_req* req;
    std::size_t size;
    std::uint64_t id;
    bool armed = false;
  };
  struct OpenFile {
    std::shared_ptr<Node> node;
    std::deque<Bytes> queue;
    std::vector<ParkedRead> reads;  // oldest first
    fuse_pollhandle* poll = nullptr;
  };

  // FUSE request handlers (the static trampolines live in the .cpp).
  friend struct HidrawFsOps;
  void Lookup(fuse_req* req, std::uint64_t parent, const char* name);
  void GetAttr(fuse_req* req, std::uint64_t ino);
  void ReadDir(fuse_req* req, std::uint64_t ino, std::size_t size, std::int64_t offset);
  void Open(fuse_req* req, std::uint64_t ino, fuse_file_info* fi);
  void Read(fuse_req* req, std::size_t size, fuse_file_info* fi);
  void Write(fuse_req* req, const char* data, std::size_t size, fuse_file_info* fi);
  void Poll(fuse_req* req, fuse_file_info* fi, fuse_pollhandle* ph);
  void Ioctl(fuse_req* req, unsigned cmd, fuse_file_info* fi, unsigned flags, std::size_t out_size);
  void Release(fuse_req* req, fuse_file_info* fi);
  void Interrupted(fuse_req* req);

  void Serve();
  // Under mutex_: answers the oldest armed parked read of `file` if it can be answered now.
  void AnswerReadsLocked(OpenFile& file);
  void NotifyPollLocked(OpenFile& file);
  std::shared_ptr<Node> NodeLocked(std::uint64_t ino) const;

  Account owner_{};  // set by Mount before the serving thread starts
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<Node>> nodes_;  // by inode, unplugged ones included
  std::map<std::uint64_t, OpenFile> files_;               // by file handle
  std::uint64_t next_ino_ = 2;                            // 1 is the root folder
  std::uint64_t next_fh_ = 1;
  std::uint64_t next_read_id_ = 1;
  Transport::OutputSink sink_;

  fuse_session* session_ = nullptr;
  int stop_fd_ = -1;  // eventfd that ends Serve()
  std::thread server_;
};

}  // namespace vboard
