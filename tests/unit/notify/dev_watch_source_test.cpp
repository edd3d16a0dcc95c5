// The Linux notice source, watching a temporary folder that stands for /dev.
#include "platform/notify/linux/dev_watch_source.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace notify {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DevWatchSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dev-watch-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    Release();  // a held callback must not keep a failed test from stopping the source
    source.reset();
    fs::remove_all(dir);
  }

  void StartWith(DeviceChangeSource::Callback rescan) {
    source = std::make_unique<DevWatchSource>(
        DevWatchSource::Options{dir.string(), (dir / "no-udev").string()});
    ASSERT_TRUE(source->Start(std::move(rescan)));
  }
  void StartCounting() {
    StartWith([this] {
      std::lock_guard lock(mutex);
      ++rescans;
      changed.notify_all();
    });
  }
  // Starts a source whose first callback holds until release is set; counts every callback in
  // `calls`. Returns once that first callback is held, after a hidraw node was created.
  void StartAndHoldFirstCallback() {
    StartWith([this] {
      if (calls++ == 0) {
        held.set_value();
        released.wait();
      }
    });
    Touch("hidraw0");
    held.get_future().wait();
  }
  void Release() {
    if (!release_set) release.set_value();
    release_set = true;
  }
  // Waits until more than `seen` rescans were asked for.
  bool WaitForRescanAfter(int seen) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return rescans > seen; });
  }
  int Rescans() {
    std::lock_guard lock(mutex);
    return rescans;
  }
  void Touch(const std::string& name) { std::ofstream(dir / name).put('x'); }

  fs::path dir;
  std::unique_ptr<DevWatchSource> source;
  std::mutex mutex;
  std::condition_variable changed;
  int rescans = 0;

  std::atomic<int> calls{0};
  std::promise<void> held;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool release_set = false;
};

TEST_F(DevWatchSourceTest, HidrawNodesComingChangingAndGoingAskForARescan) {
  StartCounting();
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"create", [&] { Touch("hidraw0"); }},
      {"attributes", [&] { fs::permissions(dir / "hidraw0", fs::perms::owner_read); }},
      {"delete", [&] { fs::remove(dir / "hidraw0"); }},
      {"rename in", [&] { Touch("staged"); fs::rename(dir / "staged", dir / "hidraw7"); }},
  };
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    const int seen = Rescans();
    change();
    EXPECT_TRUE(WaitForRescanAfter(seen));
  }
}

TEST_F(DevWatchSourceTest, OtherNodesAreIgnored) {
  StartCounting();
  Touch("ttyS0");
  fs::remove(dir / "ttyS0");
  fs::create_directory(dir / "input");
  // A rescan would come within this time on any machine that runs the tests at all.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Rescans(), 0);
}

TEST_F(DevWatchSourceTest, WhatPilesUpWhileACallbackRunsBecomesOneRescan) {
  StartAndHoldFirstCallback();
  for (int i = 1; i < 200; ++i) Touch("hidraw" + std::to_string(i));
  Release();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls, 2);
}

TEST_F(DevWatchSourceTest, StopWaitsForARunningCallbackAndEndsThemAll) {
  StartAndHoldFirstCallback();

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    source->Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped) << "Stop() returned while the callback ran";
  Release();
  stopper.join();

  const int after_stop = calls;
  Touch("hidraw1");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls, after_stop);
  source->Stop();  // stopping again does nothing
}

TEST_F(DevWatchSourceTest, StartFailsWithNothingToWatchOrWhenRunningAlready) {
  DevWatchSource nothing({(dir / "missing").string(), (dir / "no-udev").string()});
  EXPECT_FALSE(nothing.Start([] {}));
  nothing.Stop();

  StartCounting();
  EXPECT_FALSE(source->Start([] {}));
  const int seen = Rescans();
  Touch("hidraw0");
  EXPECT_TRUE(WaitForRescanAfter(seen)) << "the first callback stays in place";
}

}  // namespace
}  // namespace notify
