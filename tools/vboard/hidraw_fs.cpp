/*
 * Serves a FUSE file system whose root holds one file hidrawN per plugged device, acting like a
 * hidraw node. Reads return that device's queued input reports, writes pass output reports to the
 * sink, and ioctls answer from the device's DeviceConfig. Add, Remove and Deliver come from the
 * board's side. libfuse callbacks arrive through HidrawFsOps on the Serve thread. Both kinds share
 * nodes_, files_, the parked reads and the poll handles under mutex_. Mount comes first; Unmount,
 * also run by the destructor, stops the thread and then fails every parked read.
 */
#include "tools/vboard/hidraw_fs.hpp"

#include <fuse_lowlevel.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vboard {
namespace {

// Once a reader holds this many unread reports, Deliver drops the new ones for it, not the old.
constexpr std::size_t kQueueLimit = 64;  // the kernel's per-reader report buffer
// The smallest write is a report-id byte plus one data byte, as in [0][LED bits].
constexpr std::size_t kMinimumWrite = 2;

std::string NodeName(int hidraw) { return "hidraw" + std::to_string(hidraw); }

struct stat Attributes(std::uint64_t ino, bool folder, const Account& owner) {
  struct stat st {};
  st.st_ino = ino;
  // With default_permissions the kernel itself checks these mode bits against owner.
  st.st_mode = folder ? (S_IFDIR | 0755) : (S_IFREG | 0600);
  st.st_nlink = folder ? 2 : 1;
  st.st_uid = owner.uid;
  st.st_gid = owner.gid;
  return st;
}

// The session's user data is the this pointer Mount gave fuse_session_new.
HidrawFs& Self(fuse_req_t req) { return *static_cast<HidrawFs*>(fuse_req_userdata(req)); }

}  // namespace

// Static entry points handed to libfuse; each forwards to the instance behind the session.
struct HidrawFsOps {
  static void Lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    Self(req).Lookup(req, parent, name);
  }
  static void GetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    Self(req).GetAttr(req, ino);
  }
  static void ReadDir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    Self(req).ReadDir(req, ino, size, off);
  }
  static void Open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    Self(req).Open(req, ino, fi);
  }
  static void Read(fuse_req_t req, fuse_ino_t, size_t size, off_t, fuse_file_info* fi) {
    Self(req).Read(req, size, fi);
  }
  static void Write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t,
                    fuse_file_info* fi) {
    Self(req).Write(req, buf, size, fi);
  }
  static void Poll(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, fuse_pollhandle* ph) {
    Self(req).Poll(req, fi, ph);
  }
  static void Ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void*, fuse_file_info* fi,
                    unsigned flags, const void*, size_t, size_t out_size) {
    Self(req).Ioctl(req, cmd, fi, flags, out_size);
  }
  static void Release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    Self(req).Release(req, fi);
  }
  // data is the this pointer Read registered with fuse_req_interrupt_func.
  static void Interrupted(fuse_req_t req, void* data) {
    static_cast<HidrawFs*>(data)->Interrupted(req);
  }
};

HidrawFs::HidrawFs() = default;

HidrawFs::~HidrawFs() { Unmount(); }

void HidrawFs::SetOutputSink(Transport::OutputSink sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

std::string HidrawFs::Mount(const std::string& folder, std::optional<Account> owner) {
  // Built once and shared, since each callback finds its instance through the session's user data.
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.lookup = HidrawFsOps::Lookup;
    o.getattr = HidrawFsOps::GetAttr;
    o.readdir = HidrawFsOps::ReadDir;
    o.open = HidrawFsOps::Open;
    o.read = HidrawFsOps::Read;
    o.write = HidrawFsOps::Write;
    o.poll = HidrawFsOps::Poll;
    o.ioctl = HidrawFsOps::Ioctl;
    o.release = HidrawFsOps::Release;
    return o;
  }();
  if (session_ != nullptr) return "already mounted";
  owner_ = owner.value_or(Account{::getuid(), ::getgid()});
  char arg0[] = "vboard";
  char options[] = "-oallow_other,default_permissions";
  // Serving another account needs allow_other so that account can reach the mount, and
  // default_permissions so the 0600 mode keeps others out. Without an owner the options argument
  // is left out.
  char* argv[] = {arg0, owner ? options : nullptr, nullptr};
  fuse_args args = FUSE_ARGS_INIT(owner ? 2 : 1, argv);
  session_ = fuse_session_new(&args, &ops, sizeof ops, this);
  fuse_opt_free_args(&args);
  if (session_ == nullptr) return "cannot start a FUSE session";
  if (fuse_session_mount(session_, folder.c_str()) != 0) {
    fuse_session_destroy(session_);
    session_ = nullptr;
    return "cannot mount the FUSE file system on " + folder +
           " (mounting needs root, or root of a user namespace, and /dev/fuse)";
  }
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  server_ = std::thread([this] { Serve(); });
  return {};
}

void HidrawFs::Serve() {
  fuse_buf buf{};
  pollfd fds[2] = {{fuse_session_fd(session_), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop eventfd is checked before the session, so Unmount wins even while requests wait.
    if (fds[1].revents != 0) break;
    const int res = fuse_session_receive_buf(session_, &buf);
    // These results are retried; any other error, or zero, ends the loop.
    if (res == -EINTR || res == -EAGAIN || res == -ENOENT) continue;
    if (res <= 0) break;  // -ENODEV once unmounted
    fuse_session_process_buf(session_, &buf);
  }
  std::free(buf.mem);
}

void HidrawFs::Unmount() {
  if (session_ == nullptr) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(stop_fd_, &one, sizeof one);
  // Joined before anything below, so no callback runs while parked reads are failed and the
  // session is destroyed.
  server_.join();
  {
    // Nobody will serve these any more: release their callers and libfuse's requests.
    std::lock_guard lock(mutex_);
    for (auto& [fh, file] : files_) {
      for (auto& read : file.reads) fuse_reply_err(read.req, EIO);
      file.reads.clear();
      if (file.poll != nullptr) fuse_pollhandle_destroy(file.poll);
      file.poll = nullptr;
    }
  }
  fuse_session_unmount(session_);
  fuse_session_destroy(session_);
  session_ = nullptr;
  ::close(stop_fd_);
  stop_fd_ = -1;
}

std::shared_ptr<HidrawFs::Node> HidrawFs::NodeLocked(std::uint64_t ino) const {
  auto it = nodes_.find(ino);
  return it == nodes_.end() ? nullptr : it->second;
}

// Inode numbers only grow. Remove keeps the node, so a replug gets a new inode while files opened
// on the old plug keep their own node.
void HidrawFs::Add(Serial serial, int hidraw, const DeviceConfig& config) {
  std::lock_guard lock(mutex_);
  const std::uint64_t ino = next_ino_++;
  nodes_[ino] = std::make_shared<Node>(Node{serial, hidraw, ino, config});
}

void HidrawFs::Remove(Serial serial) {
  std::lock_guard lock(mutex_);
  for (auto& [ino, node] : nodes_) {
    // The node stays in nodes_ and open files keep their shared_ptr. Lookup, ReadDir and Open stop
    // seeing it.
    if (node->serial == serial) node->plugged = false;
  }
  for (auto& [fh, file] : files_) {
    if (file.node->serial != serial) continue;
    // Parked reads first drain queued reports, then fail with EIO. Pollers are woken to see the
    // hangup.
    AnswerReadsLocked(file);
    NotifyPollLocked(file);
  }
}

bool HidrawFs::Deliver(Serial serial, const Bytes& report) {
  std::lock_guard lock(mutex_);
  // An unknown or unplugged serial is refused. A plugged device with no open file still counts as
  // delivered.
  const bool known = std::any_of(nodes_.begin(), nodes_.end(), [&](const auto& entry) {
    return entry.second->serial == serial && entry.second->plugged;
  });
  if (!known) return false;
  for (auto& [fh, file] : files_) {
    if (file.node->serial != serial) continue;
    // Each open file gets its own copy, so two readers each see every report.
    if (file.queue.size() < kQueueLimit) file.queue.push_back(report);
    AnswerReadsLocked(file);
    NotifyPollLocked(file);
  }
  return true;
}

int HidrawFs::OpenCount(Serial serial) const {
  std::lock_guard lock(mutex_);
  // Files opened before an unplug still count, since they keep that serial's node.
  return static_cast<int>(std::count_if(files_.begin(), files_.end(), [&](const auto& entry) {
    return entry.second.node->serial == serial;
  }));
}

void HidrawFs::AnswerReadsLocked(OpenFile& file) {
  // Answers run strictly from the front, so an unarmed read holds back those behind it until Read
  // arms it.
  while (!file.reads.empty() && file.reads.front().armed) {
    ParkedRead& read = file.reads.front();
    if (!file.queue.empty()) {
      const Bytes& report = file.queue.front();
      fuse_reply_buf(read.req, reinterpret_cast<const char*>(report.data()),
                     std::min(read.size, report.size()));
      file.queue.pop_front();
    } else if (!file.node->plugged) {
      fuse_reply_err(read.req, EIO);
    } else {
      // Queue empty and still plugged: the read stays parked.
      return;
    }
    file.reads.erase(file.reads.begin());
  }
}

void HidrawFs::NotifyPollLocked(OpenFile& file) {
  // A handle serves one wakeup. It is destroyed here, and the next poll call registers a new one.
  if (file.poll == nullptr) return;
  fuse_lowlevel_notify_poll(file.poll);
  fuse_pollhandle_destroy(file.poll);
  file.poll = nullptr;
}

void HidrawFs::Lookup(fuse_req* req, std::uint64_t parent, const char* name) {
  std::lock_guard lock(mutex_);
  if (parent == FUSE_ROOT_ID) {
    for (const auto& [ino, node] : nodes_) {
      if (node->plugged && NodeName(node->hidraw) == name) {
        fuse_entry_param entry{};
        entry.ino = ino;
        entry.attr = Attributes(ino, false, owner_);
        fuse_reply_entry(req, &entry);  // no time-outs: an unplugged node is gone at once
        return;
      }
    }
  }
  fuse_reply_err(req, ENOENT);
}

void HidrawFs::GetAttr(fuse_req* req, std::uint64_t ino) {
  std::lock_guard lock(mutex_);
  // Unplugged nodes remain in nodes_, so stat on a file opened before the unplug still works.
  if (ino != FUSE_ROOT_ID && NodeLocked(ino) == nullptr) {
    fuse_reply_err(req, ENOENT);
    return;
  }
  const struct stat st = Attributes(ino, ino == FUSE_ROOT_ID, owner_);
  fuse_reply_attr(req, &st, 0);
}

void HidrawFs::ReadDir(fuse_req* req, std::uint64_t ino, std::size_t size, std::int64_t offset) {
  if (ino != FUSE_ROOT_ID) {
    fuse_reply_err(req, ENOTDIR);
    return;
  }
  std::vector<std::pair<std::string, struct stat>> entries = {
      {".", Attributes(FUSE_ROOT_ID, true, owner_)},
      {"..", Attributes(FUSE_ROOT_ID, true, owner_)}};
  {
    std::lock_guard lock(mutex_);
    for (const auto& [node_ino, node] : nodes_) {
      if (node->plugged) {
        entries.emplace_back(NodeName(node->hidraw), Attributes(node_ino, false, owner_));
      }
    }
  }
  std::string buffer(size, '\0');
  std::size_t used = 0;
  // offset is the index of the next entry, since each entry is given i + 1, so a later call
  // resumes after the last one sent. The list is rebuilt per call, so plugs in between can shift
  // it.
  for (std::size_t i = static_cast<std::size_t>(std::max<std::int64_t>(offset, 0));
       i < entries.size(); ++i) {
    const std::size_t need =
        fuse_add_direntry(req, buffer.data() + used, size - used, entries[i].first.c_str(),
                          &entries[i].second, static_cast<off_t>(i + 1));
    // fuse_add_direntry reports the size it needed even when it did not fit; that entry waits for
    // the next call.
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

void HidrawFs::Open(fuse_req* req, std::uint64_t ino, fuse_file_info* fi) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<Node> node = NodeLocked(ino);
  if (node == nullptr || !node->plugged) {
    // The root has no node, hence EISDIR.
    fuse_reply_err(req, ino == FUSE_ROOT_ID ? EISDIR : ENODEV);
    return;
  }
  if (node->config.refuse_open) {
    fuse_reply_err(req, EACCES);
    return;
  }
  fi->fh = next_fh_++;
  fi->direct_io = 1;    // every read() and write() reaches us as it was made
  fi->nonseekable = 1;
  files_[fi->fh].node = node;
  if (fuse_reply_open(req, fi) != 0) files_.erase(fi->fh);  // the opener is gone already
}

void HidrawFs::Read(fuse_req* req, std::size_t size, fuse_file_info* fi) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = files_.find(fi->fh);
    if (it == files_.end()) {
      fuse_reply_err(req, EBADF);
      return;
    }
    OpenFile& file = it->second;
    // Answered at once only if no earlier read waits, which keeps reads in order. An unplugged
    // file with an empty queue then gets EIO.
    if (file.reads.empty() && (!file.queue.empty() || !file.node->plugged)) {
      // Pushed armed with id 0, so that AnswerReadsLocked, the one answering path, replies.
      file.reads.push_back({req, size, 0, true});
      AnswerReadsLocked(file);
      return;
    }
    if ((fi->flags & O_NONBLOCK) != 0) {
      fuse_reply_err(req, EAGAIN);
      return;
    }
    // Parked unarmed, so Deliver on another thread cannot answer it before its interrupt function
    // is registered.
    id = next_read_id_++;
    file.reads.push_back({req, size, id});
  }
  // May call Interrupted() at once; so it runs without the mutex, and before anyone else may
  // answer the request.
  fuse_req_interrupt_func(req, HidrawFsOps::Interrupted, this);
  std::lock_guard lock(mutex_);
  auto it = files_.find(fi->fh);
  // The file may have been released while the mutex was free.
  if (it == files_.end()) return;
  for (auto& read : it->second.reads) {
    if (read.id == id) read.armed = true;
  }
  AnswerReadsLocked(it->second);
}

void HidrawFs::Interrupted(fuse_req* req) {
  std::lock_guard lock(mutex_);
  for (auto& [fh, file] : files_) {
    auto it = std::find_if(file.reads.begin(), file.reads.end(),
                           [&](const ParkedRead& read) { return read.req == req; });
    // No match means the read was already answered or never parked, so nothing is replied.
    if (it == file.reads.end()) continue;
    file.reads.erase(it);
    fuse_reply_err(req, EINTR);
    AnswerReadsLocked(file);  // a later read may have been waiting behind this one
    return;
  }
}

void HidrawFs::Write(fuse_req* req, const char* data, std::size_t size, fuse_file_info* fi) {
  std::lock_guard lock(mutex_);
  auto it = files_.find(fi->fh);
  if (it == files_.end()) {
    fuse_reply_err(req, EBADF);
    return;
  }
  if (!it->second.node->plugged) {
    fuse_reply_err(req, ENODEV);
    return;
  }
  if (size < kMinimumWrite) {
    fuse_reply_err(req, EINVAL);
    return;
  }
  // Booked before the writer learns it succeeded, so a caller that saw its write() return finds
  // the report in the log.
  if (sink_) sink_(it->second.node->serial, Bytes(data, data + size));
  fuse_reply_write(req, size);
}

void HidrawFs::Poll(fuse_req* req, fuse_file_info* fi, fuse_pollhandle* ph) {
  std::lock_guard lock(mutex_);
  auto it = files_.find(fi->fh);
  if (it == files_.end()) {
    if (ph != nullptr) fuse_pollhandle_destroy(ph);
    fuse_reply_err(req, EBADF);
    return;
  }
  OpenFile& file = it->second;
  unsigned revents = 0;
  // After an unplug, reports still queued keep POLLIN set beside POLLERR and POLLHUP.
  if (!file.queue.empty()) revents |= POLLIN | POLLRDNORM;
  if (file.node->plugged) {
    revents |= POLLOUT | POLLWRNORM;
  } else {
    revents |= POLLERR | POLLHUP;
  }
  // Only the newest handle is kept; an older one is destroyed unused. A null ph means the caller
  // wants no later wakeup.
  if (ph != nullptr) {
    if (file.poll != nullptr) fuse_pollhandle_destroy(file.poll);
    file.poll = ph;
  }
  fuse_reply_poll(req, revents);
}

void HidrawFs::Ioctl(fuse_req* req, unsigned cmd, fuse_file_info* fi, unsigned flags,
                     std::size_t out_size) {
  std::shared_ptr<Node> node;
  {
    std::lock_guard lock(mutex_);
    auto it = files_.find(fi->fh);
    if (it != files_.end()) node = it->second.node;
  }
  if (node == nullptr) {
    fuse_reply_err(req, EBADF);
    return;
  }
  // 32-bit compat calls and any ioctl outside type 'H' get ENOTTY.
  if ((flags & FUSE_IOCTL_COMPAT) != 0 || _IOC_TYPE(cmd) != 'H') {
    fuse_reply_err(req, ENOTTY);
    return;
  }
  if (!node->plugged) {
    fuse_reply_err(req, ENODEV);
    return;
  }
  const DeviceConfig& config = node->config;
  // Sends the text with its NUL, cut to out_size. The 18-character default hid_name gives 19 bytes
  // and result 19. With out_size 10 the caller gets 10 bytes and no NUL.
  auto reply_text = [&](const std::string& text) {
    const std::size_t length = std::min(text.size() + 1, out_size);
    fuse_reply_ioctl(req, static_cast<int>(length), text.c_str(), length);
  };
  // Only the command number is matched and the length encoded in cmd is ignored, so
  // HIDIOCGRAWNAME(len) of any len lands in the same case.
  switch (_IOC_NR(cmd)) {
    case _IOC_NR(HIDIOCGRDESCSIZE): {
      const int size = static_cast<int>(config.descriptor.size());
      fuse_reply_ioctl(req, 0, &size, sizeof size);
      return;
    }
    case _IOC_NR(HIDIOCGRDESC): {
      hidraw_report_descriptor descriptor{};
      descriptor.size = static_cast<std::uint32_t>(config.descriptor.size());
      std::copy(config.descriptor.begin(), config.descriptor.end(), descriptor.value);
      fuse_reply_ioctl(req, 0, &descriptor, std::min(sizeof descriptor, out_size));
      return;
    }
    case _IOC_NR(HIDIOCGRAWINFO): {
      hidraw_devinfo info{};
      info.bustype = config.bus;
      // These fields are signed 16-bit. The cast keeps the bits, so 0xAAAA comes back as the same
      // two bytes.
      info.vendor = static_cast<std::int16_t>(config.vendor);
      info.product = static_cast<std::int16_t>(config.product);
      fuse_reply_ioctl(req, 0, &info, sizeof info);
      return;
    }
    case _IOC_NR(HIDIOCGRAWNAME(0)): reply_text(config.hid_name); return;
    case _IOC_NR(HIDIOCGRAWPHYS(0)): reply_text("vboard"); return;
    case _IOC_NR(HIDIOCGRAWUNIQ(0)): reply_text(config.uniq); return;
    default: fuse_reply_err(req, ENOTTY); return;
  }
}

void HidrawFs::Release(fuse_req* req, fuse_file_info* fi) {
  {
    std::lock_guard lock(mutex_);
    auto it = files_.find(fi->fh);
    if (it != files_.end()) {
      // The file's poll handle is freed along with it; replying 0 completes the release.
      if (it->second.poll != nullptr) fuse_pollhandle_destroy(it->second.poll);
      files_.erase(it);
    }
  }
  fuse_reply_err(req, 0);
}

}  // namespace vboard
