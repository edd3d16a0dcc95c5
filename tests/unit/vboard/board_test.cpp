// The board registry and the control commands, over a transport that records what it is asked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tools/vboard/board.hpp"
#include "tools/vboard/control.hpp"

namespace vboard {
namespace {

// A fake transport: it records each attach, detach and delivered report, and lets a test play the
// host writing output reports.
class RecordingTransport : public Transport {
 public:
  void SetOutputSink(OutputSink sink) override { sink_ = std::move(sink); }
  // A non-empty refuse_attach is returned as the attach error, and nothing is recorded as plugged.
  std::string Attach(Serial serial, const DeviceConfig& config, int& hidraw) override {
    if (!refuse_attach.empty()) return refuse_attach;
    plugged[serial] = {config, hidraw};
    last_serial = serial;
    return {};
  }
  void Detach(Serial serial) override { plugged.erase(serial); }
  bool Deliver(Serial serial, const Bytes& report) override {
    delivered.push_back({serial, report});
    // Every report is recorded, even one for a serial that is not plugged; that case returns
    // false.
    return plugged.count(serial) != 0;
  }
  // Always 2, which is why list shows opens=2.
  int OpenCount(Serial) const override { return 2; }
  bool ChoosesNumbers() const override { return true; }

  // What the host writes to the device plugged as `serial`.
  void HostWrites(Serial serial, Bytes report) { sink_(serial, std::move(report)); }

  struct Plugged {
    DeviceConfig config;
    int hidraw;
  };
  std::map<Serial, Plugged> plugged;
  std::vector<std::pair<Serial, Bytes>> delivered;
  Serial last_serial = 0;
  std::string refuse_attach;

 private:
  // Stored by SetOutputSink and called by HostWrites, so HostWrites needs Board to have set it
  // first.
  OutputSink sink_;
};

class BoardTest : public ::testing::Test {
 protected:
  // Runs a control command; gives its data lines, or "error: ..." as the only line.
  std::vector<std::string> Run(const std::string& line) {
    std::vector<std::string> out;
    const std::string error = Execute(board, line, out);
    if (!error.empty()) return {"error: " + error};
    return out;
  }
  // Gives the command's error text, empty when the command succeeded.
  std::string Ok(const std::string& line) {
    std::vector<std::string> out;
    return Execute(board, line, out);
  }

  // Declared before board, so the transport is built first and outlives the Board that uses it.
  RecordingTransport transport;
  Board board{transport};
};

TEST_F(BoardTest, PlugOptionsMakeTheDeviceConfig) {
  // vid is hex and pid decimal. name is quoted because it holds a space, descriptor takes
  // comma-separated hex bytes, and refuse is a flag without a value.
  ASSERT_EQ(Ok("plug mouse vid=0x046D pid=49271 version=0x0210 hidraw=7 bus=virtual "
               "name=\"Optical mouse\" uniq=abc descriptor=06,00,ff refuse"),
            "");
  const auto& [config, hidraw] = transport.plugged.at(transport.last_serial);
  EXPECT_EQ(config.name, "mouse");
  EXPECT_EQ(config.vendor, 0x046D);
  EXPECT_EQ(config.product, 49271);
  EXPECT_EQ(config.version, 0x0210);
  EXPECT_EQ(config.bus, kBusVirtual);
  EXPECT_EQ(config.hid_name, "Optical mouse");
  EXPECT_EQ(config.uniq, "abc");
  EXPECT_EQ(config.descriptor, (Bytes{0x06, 0x00, 0xFF}));
  EXPECT_TRUE(config.refuse_open);
  EXPECT_EQ(hidraw, 7);

  ASSERT_EQ(Ok("plug board"), "");  // defaults: the demo board
  const auto& board_config = transport.plugged.at(transport.last_serial).config;
  EXPECT_EQ(board_config.vendor, 0xAAAA);
  EXPECT_EQ(board_config.product, 0xEF22);
  EXPECT_EQ(board_config.descriptor, kBoardDescriptor);
  EXPECT_FALSE(board_config.refuse_open);
}

TEST_F(BoardTest, BadCommandsAreRefusedWithAReason) {
  Ok("plug board");
  // Each line is refused for its own reason. vid=0x10000 is over 16 bits, "12ab" has no 0x, and
  // the second "plug board" hits a device already plugged. "temp board" has no value, 256 is over
  // a byte, buttons 0 and 7 are out of range, and ghost names no device.
  const std::string bad[] = {
      "",           "frobnicate board",     "plug x vid=0x10000", "plug x vid=12ab",
      "plug x hidraw=-1", "plug x colour=red", "plug x descriptor=0g", "plug board",
      "temp board 65536", "temp board -32769", "temp board", "buttons board 256",
      "press board 0",    "release board 7",  "send board zz",      "temp ghost 1",
      "unplug ghost",     "leds ghost",
  };
  for (const auto& line : bad) {
    const auto out = Run(line);
    ASSERT_EQ(out.size(), 1u) << line;
    EXPECT_EQ(out[0].rfind("error: ", 0), 0u) << line << " gave " << out[0];
  }
  // No refused command may reach the transport.
  EXPECT_TRUE(transport.delivered.empty());
}

TEST_F(BoardTest, ReportsAreSentAsTheBoardSendsThem) {
  Ok("plug board");
  struct Case {
    std::string command;
    Bytes report;
  };
  // Temperatures go out low byte first after kind 0x01: 400 = 0x0190 gives 90 01. -1 and 65535
  // give the same FF FF. Buttons start from 0x15 = 0b010101. Pressing button n clears bit n-1 (1
  // gives 0x14, 3 gives 0x10), and releasing 1 sets bit 0 again (0x11).
  const Case cases[] = {
      {"temp board 400", {0x01, 0x90, 0x01}},
      {"temp board -1", {0x01, 0xFF, 0xFF}},
      {"temp board 0x8000", {0x01, 0x00, 0x80}},
      {"temp board 65535", {0x01, 0xFF, 0xFF}},
      {"buttons board 0x15", {0x02, 0x15, 0x00}},
      {"press board 1", {0x02, 0x14, 0x00}},    // held: bit cleared, the others kept
      {"press board 3", {0x02, 0x10, 0x00}},
      {"release board 1", {0x02, 0x11, 0x00}},
      {"send board 07 01", {0x07, 0x01}},
  };
  for (const auto& c : cases) {
    transport.delivered.clear();
    ASSERT_EQ(Ok(c.command), "") << c.command;
    ASSERT_EQ(transport.delivered.size(), 1u) << c.command;
    EXPECT_EQ(transport.delivered[0].second, c.report) << c.command;
  }
}

// a takes 0, b chooses 5, c takes 1. Unplugging a frees 0 for e. The replugged a then gets 2,
// since 0 and 1 are taken.
TEST_F(BoardTest, HidrawNumbersAreTheLowestFreeUnlessChosen) {
  Ok("plug a");
  Ok("plug b hidraw=5");
  Ok("plug c");
  EXPECT_EQ(board.Status("a")->hidraw, 0);
  EXPECT_EQ(board.Status("b")->hidraw, 5);
  EXPECT_EQ(board.Status("c")->hidraw, 1);
  EXPECT_EQ(Run("plug d hidraw=5")[0], "error: hidraw5 is taken");
  Ok("unplug a");
  Ok("plug e");
  EXPECT_EQ(board.Status("e")->hidraw, 0);
  EXPECT_EQ(Ok("plug a"), "");  // replug by name takes a free number again
  EXPECT_EQ(board.Status("a")->hidraw, 2);
}

// Outputs are kept by device name across replugs, and the old serial is dropped. Writes to it,
// during or after the unplug, are not booked, and outputs=3 counts the kept ones.
TEST_F(BoardTest, OutputReportsAreBookedPerDeviceAndNotAfterUnplug) {
  Ok("plug board");
  const Serial first = transport.last_serial;
  transport.HostWrites(first, {0x00, 0x05});
  transport.HostWrites(first, {0x00, 0x3F});
  EXPECT_EQ(Run("leds board"), (std::vector<std::string>{"00 05", "00 3f"}));

  Ok("unplug board");
  transport.HostWrites(first, {0x00, 0x01});  // a write racing the unplug
  Ok("plug board");
  EXPECT_NE(transport.last_serial, first);
  transport.HostWrites(first, {0x00, 0x02});  // the old plug's serial stays dead
  transport.HostWrites(transport.last_serial, {0x00, 0x00});
  EXPECT_EQ(Run("leds board"), (std::vector<std::string>{"00 05", "00 3f", "00 00"}));
  EXPECT_EQ(Run("list"), (std::vector<std::string>{
                             "board plugged hidraw0 vid=aaaa pid=ef22 version=0100 bus=usb "
                             "opens=2 outputs=3"}));
}

TEST_F(BoardTest, AFailedAttachLeavesTheDeviceUnplugged) {
  transport.refuse_attach = "no room";
  EXPECT_EQ(Run("plug board")[0], "error: no room");
  // The failed plug leaves the device known by name but unplugged, so a later plug can retry.
  EXPECT_FALSE(board.Status("board")->plugged);
  transport.refuse_attach.clear();
  EXPECT_EQ(Ok("plug board"), "");
  EXPECT_TRUE(board.Status("board")->plugged);
}

TEST(ControlSocket, CommandsTravelBothWaysAndASecondServerIsRefused) {
  // The process id keeps concurrent test runs from sharing a socket path.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("vboard-test-" + std::to_string(::getpid()))).string();
  RecordingTransport transport;
  Board board(transport);
  bool quit = false;
  {
    ControlServer server(board, [&] { quit = true; });
    ASSERT_EQ(server.Listen(path), "");
    ControlClient client(path);
    std::vector<std::string> lines;
    EXPECT_EQ(client.Call("plug board"), "");
    EXPECT_EQ(client.Call("list", &lines), "");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("board plugged hidraw0", 0), 0u);
    // An error's text reaches the client unchanged.
    EXPECT_EQ(client.Call("unplug ghost"), "no device named ghost");
    EXPECT_EQ(client.Call("quit"), "");
    EXPECT_TRUE(quit);

    // While the first server listens, a second one on the same path is refused rather than taking
    // it over.
    ControlServer second(board, [] {});
    EXPECT_EQ(second.Listen(path), "another vboard answers on " + path);
  }
  // Destroying the server removes its socket file.
  EXPECT_FALSE(std::filesystem::exists(path));
  // With no server at the path, Call gives an error instead of hanging or succeeding.
  EXPECT_NE(ControlClient(path).Call("list"), "");
}

// Another account must not be able to take the default socket's name first: its folder is made
// for the user alone, and a folder anyone else could have made or entered is refused.
TEST(ControlSocket, TheDefaultFolderIsOnlyTheUsersOwn) {
  namespace fs = std::filesystem;
  const fs::path base = fs::temp_directory_path() / ("vboard-folder-" + std::to_string(::getpid()));
  fs::create_directory(base);
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const auto socket = [&](const char* folder) { return (base / folder / "control.sock").string(); };

  // With the create flag false, a missing folder is an error and nothing is made.
  EXPECT_NE(SecureControlFolder(socket("new"), uid, gid, false), "") << "checking makes nothing";
  EXPECT_FALSE(fs::exists(base / "new"));
  // With the flag true, the folder is made with mode 0700 and owned by uid.
  ASSERT_EQ(SecureControlFolder(socket("new"), uid, gid, true), "");
  struct stat st {};
  ASSERT_EQ(::lstat((base / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(SecureControlFolder(socket("new"), uid, gid, false), "");

  // Each of these is refused: a folder others may enter, a symlink even to a good folder, and a
  // plain file.
  fs::create_directory(base / "open");
  fs::permissions(base / "open",
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::create_directory_symlink(base / "new", base / "link");
  std::ofstream(base / "file").put('x');
  for (const char* folder : {"open", "link", "file"}) {
    EXPECT_NE(SecureControlFolder(socket(folder), uid, gid, true).find("is not a folder that only"),
              std::string::npos)
        << folder;
  }
  // Only root can give a folder to uid 65534; right mode but wrong owner must still be refused.
  if (uid == 0) {  // a folder of the right mode made by someone else
    fs::create_directory(base / "theirs");
    fs::permissions(base / "theirs", fs::perms::owner_all);
    ASSERT_EQ(::chown((base / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_NE(SecureControlFolder(socket("theirs"), uid, gid, true), "");
  }
  fs::remove_all(base);
}

// A vboard run as root that serves another user puts the socket in a folder that user controls,
// where the user may trade the socket, the moment it is made, for a link to any file of the
// machine: the file stays as it was. The user's side here wakes on the socket's making, on the
// server's processor and at a real-time priority, so it makes its swap before the server takes
// its next step.
TEST(ControlSocket, ALinkSwappedInForTheSocketOfAnotherUserLeavesItsTargetAsItWas) {
  // Chowning the folder to another user and serving that user both need root.
  if (::geteuid() != 0) GTEST_SKIP() << "serving another user needs root";
  namespace fs = std::filesystem;
  const Account user{65534, 65534};
  const fs::path base = fs::temp_directory_path() / ("vboard-swap-" + std::to_string(::getpid()));
  fs::create_directory(base);
  const fs::path target = base / "root-only";
  std::ofstream(target) << "root's own";
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path folder = base / "user";
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms::owner_all);
  ASSERT_EQ(::chown(folder.c_str(), user.uid, user.gid), 0);
  const std::string socket = (folder / "control.sock").string();
  const std::string link = (folder / "link").string();

  // Both threads are pinned to the current processor, so the SCHED_FIFO swapper preempts the
  // server as soon as the inotify event wakes it.
  cpu_set_t all_cpus, one_cpu;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all_cpus, &all_cpus), 0);
  CPU_ZERO(&one_cpu);
  CPU_SET(::sched_getcpu(), &one_cpu);
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // IN_CREATE fires when the server makes the socket in the folder.
  ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_CREATE), 0);
  std::promise<bool> real_time;
  int swaps = 0;
  std::thread swapper([&] {
    const FileRightsOf as_the_user(user);
    sched_param priority{};
    priority.sched_priority = 1;
    const bool ready = ::sched_setaffinity(0, sizeof one_cpu, &one_cpu) == 0 &&
                       ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &priority) == 0;
    // Unblocks the main thread; without real-time priority the loop below does not run at all.
    real_time.set_value(ready);
    alignas(inotify_event) char events[4096];
    for (bool stop = !ready; !stop;) {
      const ssize_t n = ::read(watch, events, sizeof events);
      stop = n <= 0;
      // Each event is an inotify_event header followed by len bytes of name.
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        const std::string name = event->len > 0 ? event->name : "";
        if (name == "control.sock") {
          ::symlink(target.c_str(), link.c_str());
          swaps += ::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, socket.c_str(),
                               RENAME_EXCHANGE) == 0;
        }
        // Creating a file named "stop" ends the loop after the last round.
        stop = stop || name == "stop";
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  });
  // Without the priority the race cannot be forced, so the test cleans up and skips.
  if (!real_time.get_future().get()) {
    swapper.join();
    ::close(watch);
    fs::remove_all(base);
    GTEST_SKIP() << "no real-time priority for the user's side";
  }

  ASSERT_EQ(::sched_setaffinity(0, sizeof one_cpu, &one_cpu), 0);
  RecordingTransport transport;
  Board board(transport);
  // Three rounds, and every Listen must still succeed.
  for (int round = 0; round < 3; ++round) {
    ControlServer server(board, [] {});
    EXPECT_EQ(server.Listen(socket, user.uid, user.gid), "");
    ::unlink(link.c_str());  // the socket, which took the link's name
  }
  ::sched_setaffinity(0, sizeof all_cpus, &all_cpus);
  std::ofstream(folder / "stop");
  swapper.join();
  ::close(watch);

  // Three swaps prove the race really happened each round.
  EXPECT_EQ(swaps, 3) << "the socket was not traded for the link each time";
  struct stat st {};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  // The target must keep root's ownership and mode 0600, so the server changed nothing through the
  // link.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  fs::remove_all(base);
}

TEST(ControlSocket, TheDefaultPathIsInTheUsersOwnRuntimeFolderElseInAPrivateOneUnderTmp) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string runtime = saved != nullptr ? saved : "";
  ::unsetenv("VBOARD_CONTROL");
  const std::string tmp = std::filesystem::temp_directory_path().string();
  ::setenv("XDG_RUNTIME_DIR", tmp.c_str(), 1);  // a folder of root's, not of user 12345
  EXPECT_EQ(DefaultControlPath(12345), "/tmp/vboard-12345/control.sock");
  struct stat st {};
  ASSERT_EQ(::stat(tmp.c_str(), &st), 0);
  // For the runtime folder's own owner, the socket sits directly in it.
  EXPECT_EQ(DefaultControlPath(st.st_uid), tmp + "/vboard.sock");
  ::setenv("VBOARD_CONTROL", "/somewhere/else", 1);
  EXPECT_EQ(DefaultControlPath(12345), "/somewhere/else");
  ::unsetenv("VBOARD_CONTROL");
  // The environment is put back so later tests see it as it was.
  if (saved != nullptr) {
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

TEST(HexText, RoundTripsAndRejectsJunk) {
  Bytes bytes;
  // Bytes are two hex digits each, separated by spaces or commas, with an optional 0x.
  EXPECT_TRUE(ParseHex("00 05", bytes));
  EXPECT_EQ(bytes, (Bytes{0x00, 0x05}));
  EXPECT_TRUE(ParseHex("0x01,0xFF 2a", bytes));
  // The second parse replaces the bytes rather than appending to them.
  EXPECT_EQ(bytes, (Bytes{0x01, 0xFF, 0x2A}));
  EXPECT_EQ(ToHex(bytes), "01 ff 2a");
  // Each is refused: a lone digit, a bad digit, an odd count of digits, and a bare prefix.
  for (const char* junk : {"0", "0g", "123", "0x"}) EXPECT_FALSE(ParseHex(junk, bytes)) << junk;
}

}  // namespace
}  // namespace vboard
