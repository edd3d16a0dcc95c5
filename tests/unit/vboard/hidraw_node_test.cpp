// The sandbox's hidraw nodes, used through plain system calls as a HID backend uses a kernel's.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "tests/unit/vboard/sandbox_fixture.hpp"

namespace vboard {
namespace {

using namespace std::chrono_literals;

// An open node, closed at the end of the scope.
class Node {
 public:
  // errno is captured right after open, so open_error() tells why the open failed; it means
  // nothing while fd() is not negative.
  explicit Node(int hidraw, int flags = O_RDWR)
      : fd_(::open(("/dev/hidraw" + std::to_string(hidraw)).c_str(), flags | O_CLOEXEC)),
        error_(errno) {}
  ~Node() {
    if (fd_ >= 0) ::close(fd_);
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  int fd() const { return fd_; }
  int open_error() const { return error_; }

  // One read of up to `size` bytes: the bytes, or the errno as the only element, negated.
  std::vector<int> Read(std::size_t size = 64) const {
    std::vector<std::uint8_t> buffer(size);
    const ssize_t n = ::read(fd_, buffer.data(), size);
    if (n < 0) return {-errno};
    // A read returns one whole report or less, so a 3-byte report read into a 64-byte buffer gives
    // 3 elements.
    return std::vector<int>(buffer.begin(), buffer.begin() + n);
  }
  int Write(const Bytes& bytes) const {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    return n < 0 ? -errno : static_cast<int>(n);
  }
  short Poll(int timeout_ms) const {
    pollfd p{fd_, POLLIN, 0};
    // Gives the revents of the one descriptor, or 0 on a timeout; an error from poll also gives 0.
    return ::poll(&p, 1, timeout_ms) > 0 ? p.revents : 0;
  }

 private:
  int fd_;
  int error_;
};

// Widens bytes to int so that expectations compare directly with Read, whose results mix bytes and
// negated errno values.
std::vector<int> Ints(const Bytes& bytes) { return std::vector<int>(bytes.begin(), bytes.end()); }

class HidrawNodeTest : public SandboxTest {};

TEST_F(HidrawNodeTest, EachOpenFileGetsOneReportPerReadTruncatedToItsBuffer) {
  ASSERT_EQ(board().Plug(DeviceConfig{}), "");
  // This report is dropped, so neither file opened later sees temperature 1.
  ASSERT_EQ(board().SendTemperature("board", 1), "");  // nobody has it open: lost
  Node first(0), second(0);
  ASSERT_GE(first.fd(), 0);
  // Each open file counts, so the two Nodes give 2.
  ASSERT_EQ(board().Status("board")->opens, 2);
  ASSERT_EQ(board().SendTemperature("board", 400), "");
  ASSERT_EQ(board().SendButtons("board", 0x15), "");

  // 400 is 0x0190, sent after the report ID 0x01 with the low byte first: 0x90, 0x01.
  EXPECT_EQ(first.Read(64), Ints({0x01, 0x90, 0x01}));
  // A 2-byte read takes the next whole report and drops its third byte; the following read starts
  // at the next report.
  EXPECT_EQ(first.Read(2), Ints({0x02, 0x15}));  // the rest of the report is lost
  EXPECT_EQ(second.Read(4), Ints({0x01, 0x90, 0x01}));
  // second has its own queue that first's reads do not touch, so with a 4-byte buffer it gets both
  // 3-byte reports whole.
  EXPECT_EQ(second.Read(4), Ints({0x02, 0x15, 0x00}));

  Node nonblocking(0, O_RDWR | O_NONBLOCK);
  // This file was opened after the sends, so its queue is empty and the read fails with EAGAIN
  // instead of waiting.
  EXPECT_EQ(nonblocking.Read(), std::vector<int>{-EAGAIN});
}

TEST_F(HidrawNodeTest, WritesArriveOneByOneAndShortOnesFail) {
  ASSERT_EQ(board().Plug(DeviceConfig{}), "");
  Node node(0);
  EXPECT_EQ(node.Write({0x00, 0x05}), 2);
  EXPECT_EQ(node.Write({0x00, 0x3F}), 2);
  // A one-byte write fails with EINVAL and is not logged, so the board holds only the two good
  // writes, in order.
  EXPECT_EQ(node.Write({0x00}), -EINVAL);
  const auto outputs = board().Outputs("board");
  ASSERT_EQ(outputs->size(), 2u);
  EXPECT_EQ((*outputs)[0].bytes, (Bytes{0x00, 0x05}));
  EXPECT_EQ((*outputs)[1].bytes, (Bytes{0x00, 0x3F}));
}

TEST_F(HidrawNodeTest, PollAndBlockedReadWakeWhenAReportArrives) {
  ASSERT_EQ(board().Plug(DeviceConfig{}), "");
  Node polled(0), blocked(0);
  EXPECT_EQ(polled.Poll(0), 0);
  auto poll_result = std::async(std::launch::async, [&] { return polled.Poll(5000); });
  auto read_result = std::async(std::launch::async, [&] { return blocked.Read(); });
  // The sleep lets both threads block before the report is sent; both must wake when it arrives.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(board().SendButtons("board", 0x3F), "");
  // Masking with POLLERR as well checks that the node is readable and not in error.
  EXPECT_EQ(poll_result.get() & (POLLIN | POLLERR), POLLIN);
  EXPECT_EQ(read_result.get(), Ints({0x02, 0x3F, 0x00}));
}

TEST_F(HidrawNodeTest, UnplugDeliversWhatIsQueuedThenFailsAndTheNodeVanishes) {
  ASSERT_EQ(board().Plug(DeviceConfig{}), "");
  Node queued(0), waiting(0);
  ASSERT_EQ(board().SendTemperature("board", 400), "");
  ASSERT_EQ(board().SendTemperature("board", 401), "");
  // waiting empties its own queue so that its next read blocks, while queued keeps both reports.
  EXPECT_EQ(waiting.Read(), Ints({0x01, 0x90, 0x01}));
  EXPECT_EQ(waiting.Read(), Ints({0x01, 0x91, 0x01}));
  auto woken = std::async(std::launch::async, [&] { return waiting.Read(); });
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(board().Unplug("board"), "");

  // The read blocked at unplug wakes with EIO.
  EXPECT_EQ(woken.get(), std::vector<int>{-EIO});
  EXPECT_EQ(queued.Read(), Ints({0x01, 0x90, 0x01}));
  EXPECT_EQ(queued.Read(), Ints({0x01, 0x91, 0x01}));
  // Reports queued before the unplug are still delivered; only then does read fail with EIO.
  EXPECT_EQ(queued.Read(), std::vector<int>{-EIO});
  EXPECT_EQ(queued.Write({0x00, 0x01}), -ENODEV);
  hidraw_devinfo info{};
  EXPECT_EQ(::ioctl(queued.fd(), HIDIOCGRAWINFO, &info), -1);
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(queued.Poll(0) & (POLLERR | POLLHUP), POLLERR | POLLHUP);
  // The unplug also removes the node and its sysfs link, so a new open fails with ENOENT.
  EXPECT_EQ(Node(0).open_error(), ENOENT);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status("/sys/class/hidraw/hidraw0")));
  // The write refused after the unplug was not logged.
  EXPECT_TRUE(board().Outputs("board")->empty());
}

TEST_F(HidrawNodeTest, BlockedReadEndsOnASignalAndOnTheReadersDeath) {
  ASSERT_EQ(board().Plug(DeviceConfig{}), "");
  struct sigaction action {};
  action.sa_handler = [](int) {};  // no SA_RESTART: the read must fail with EINTR
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
  Node node(0);
  // The promise hands out the reader's thread id, so the signal reaches that thread and no other
  // thread of the process.
  std::promise<pthread_t> reader_thread;
  auto read_result = std::async(std::launch::async, [&] {
    reader_thread.set_value(::pthread_self());
    return node.Read();
  });
  const pthread_t reader = reader_thread.get_future().get();
  // The sleep gives the reader time to block inside read before the signal comes.
  std::this_thread::sleep_for(100ms);
  ::pthread_kill(reader, SIGUSR1);
  EXPECT_EQ(read_result.get(), std::vector<int>{-EINTR});
  ::sigaction(SIGUSR1, &old, nullptr);

  // A process killed in a read ends (the kernel waits for the file system to let go of it).
  const pid_t child = ::fork();
  // The child opens the node and blocks in read; the parent waits until opens reaches 2 (node plus
  // the child) to know the open has happened.
  if (child == 0) {
    const int fd = ::open("/dev/hidraw0", O_RDWR);
    std::uint8_t buffer[4];
    [[maybe_unused]] const auto n = ::read(fd, buffer, sizeof buffer);
    ::_exit(0);
  }
  while (board().Status("board")->opens < 2) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  ::kill(child, SIGKILL);
  int status = 0;
  pid_t ended = 0;
  // Waits about 5 s at most for the killed child; a child kept from dying by its read would leave
  // ended at 0.
  for (int i = 0; i < 500 && ended == 0; ++i) {
    ended = ::waitpid(child, &status, WNOHANG);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ended, child);
  EXPECT_TRUE(WIFSIGNALED(status));
  // The child's open is released when it dies, so only node is still counted.
  EXPECT_EQ(board().Status("board")->opens, 1);
}

TEST_F(HidrawNodeTest, IdentityIoctlsAndRefusedOpens) {
  DeviceConfig config;
  config.hid_name = "Board X";
  ASSERT_EQ(board().Plug(config), "");
  Node node(0);
  hidraw_devinfo info{};
  ASSERT_EQ(::ioctl(node.fd(), HIDIOCGRAWINFO, &info), 0);
  // bustype 3 and the vendor and product come from the default DeviceConfig. The casts compare
  // them as unsigned 16-bit values because hidraw_devinfo holds them signed.
  EXPECT_EQ(info.bustype, 3u);
  EXPECT_EQ(static_cast<std::uint16_t>(info.vendor), 0xAAAA);
  EXPECT_EQ(static_cast<std::uint16_t>(info.product), 0xEF22);
  int size = 0;
  ASSERT_EQ(::ioctl(node.fd(), HIDIOCGRDESCSIZE, &size), 0);
  // The size from HIDIOCGRDESCSIZE is passed in descriptor.size, so HIDIOCGRDESC fetches exactly
  // those bytes.
  EXPECT_EQ(size, 27);
  hidraw_report_descriptor descriptor{};
  descriptor.size = 27;
  ASSERT_EQ(::ioctl(node.fd(), HIDIOCGRDESC, &descriptor), 0);
  EXPECT_EQ(Bytes(descriptor.value, descriptor.value + 27), kBoardDescriptor);
  char name[32] = {};
  // The result is 8: the 7 characters of "Board X" plus the terminating NUL.
  EXPECT_EQ(::ioctl(node.fd(), HIDIOCGRAWNAME(sizeof name), name), 8);
  EXPECT_STREQ(name, "Board X");

  DeviceConfig refusing;
  refusing.name = "locked";
  refusing.refuse_open = true;
  ASSERT_EQ(board().Plug(refusing), "");
  // The refusing device gets hidraw1, the lowest free number. Read-write and read-only opens both
  // fail with EACCES, yet its sysfs entry exists.
  EXPECT_EQ(Node(1).open_error(), EACCES);
  EXPECT_EQ(Node(1, O_RDONLY).open_error(), EACCES);
  EXPECT_TRUE(std::filesystem::exists("/sys/class/hidraw/hidraw1/device/uevent"));
}

TEST_F(HidrawNodeTest, DevKeepsTheRealNodesAndRaisesDevtmpfsEvents) {
  // Beside the sandbox's nodes, /dev still holds the real null, zero and fuse.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  EXPECT_EQ(::write(null, "x", 1), 1);
  ::close(null);
  EXPECT_TRUE(std::filesystem::exists("/dev/zero"));
  EXPECT_TRUE(std::filesystem::exists("/dev/fuse"));

  // The watch is non-blocking, so events() returns once the queue is empty instead of waiting.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(::inotify_add_watch(watch, "/dev", IN_CREATE | IN_ATTRIB | IN_DELETE), 0);
  auto events = [watch] {
    std::vector<std::string> seen;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        // Only the three watched kinds can arrive, so an event that is neither create nor attrib
        // is a delete.
        const char* kind = (event->mask & IN_CREATE)   ? "create"
                           : (event->mask & IN_ATTRIB) ? "attrib"
                                                       : "delete";
        seen.push_back(std::string(kind) + " " + event->name);
        // Each event is followed by a name of len bytes, so the next event starts after both.
        p += sizeof(inotify_event) + event->len;
      }
    }
    return seen;
  };
  ASSERT_EQ(board().Plug(DeviceConfig{}), "");
  // Plugging creates the node and then changes its attributes; unplugging changes them again
  // before the delete.
  EXPECT_EQ(events(), (std::vector<std::string>{"create hidraw0", "attrib hidraw0"}));
  ASSERT_EQ(board().Unplug("board"), "");
  EXPECT_EQ(events(), (std::vector<std::string>{"attrib hidraw0", "delete hidraw0"}));
  ::close(watch);
}

}  // namespace
}  // namespace vboard
