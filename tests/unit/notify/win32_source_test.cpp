// The Windows device-change source: its hidden top-level window hears the system's broadcasts and
// the notices of device interfaces, and Stop() ends every callback.
// clang-format off
#include <windows.h>
#include <dbt.h>
// clang-format on

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/notify/win32/device_window_source.hpp"
#include "tests/unit/returns_within.hpp"

namespace {

using namespace std::chrono_literals;
using notify::DeviceWindowSource;
using testing_support::ExpectReturnsWithin;

// Sends WM_DEVICECHANGE to every top-level window, as the system does when device nodes change.
// Returns once each window has handled it.
void Broadcast(WPARAM event) {
  DWORD_PTR result = 0;
  SendMessageTimeoutA(HWND_BROADCAST, WM_DEVICECHANGE, event, 0, SMTO_ABORTIFHUNG, 5000, &result);
}

// The source's window in this process, or null. Other test programs may have theirs.
HWND SourceWindow() {
  for (HWND window = FindWindowExA(nullptr, nullptr, DeviceWindowSource::kWindowClass, nullptr);
       window; window = FindWindowExA(nullptr, window, DeviceWindowSource::kWindowClass, nullptr)) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process == GetCurrentProcessId()) return window;
  }
  return nullptr;
}

TEST(DeviceWindowSourceTest, AHiddenTopLevelWindowHearsTheBroadcastOfChangedDeviceNodes) {
  DeviceWindowSource source;
  std::atomic<int> calls = 0;
  std::atomic<DWORD> thread = 0;
  ASSERT_TRUE(source.Start([&] {
    thread = GetCurrentThreadId();
    ++calls;
  }));
  EXPECT_FALSE(source.Start([] {})) << "it runs already";

  HWND window = SourceWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(GetParent(window), nullptr);
  EXPECT_EQ(GetAncestor(window, GA_PARENT), GetDesktopWindow()) << "not a message-only window";
  EXPECT_FALSE(IsWindowVisible(window));

  Broadcast(DBT_DEVNODES_CHANGED);
  EXPECT_GE(calls, 1);
  EXPECT_NE(thread, GetCurrentThreadId()) << "callbacks come on the source's own thread";
}

TEST(DeviceWindowSourceTest, OnlyDeviceChangesCallBack) {
  DeviceWindowSource source;
  std::atomic<int> calls = 0;
  ASSERT_TRUE(source.Start([&] { ++calls; }));
  HWND window = SourceWindow();
  ASSERT_NE(window, nullptr);

  DEV_BROADCAST_DEVICEINTERFACE_A hid{};
  hid.dbcc_size = sizeof hid;
  hid.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  const struct {
    WPARAM event;
    bool calls_back;
  } cases[] = {
      {DBT_DEVNODES_CHANGED, true},     {DBT_DEVICEARRIVAL, true},
      {DBT_DEVICEREMOVECOMPLETE, true}, {DBT_DEVICEQUERYREMOVE, false},
      {DBT_DEVICEREMOVEPENDING, false}, {DBT_CONFIGCHANGED, false},
  };
  for (const auto& c : cases) {
    const int before = calls;
    SendMessageA(window, WM_DEVICECHANGE, c.event, reinterpret_cast<LPARAM>(&hid));
    EXPECT_EQ(calls - before, c.calls_back ? 1 : 0) << "event 0x" << std::hex << c.event;
  }
}

TEST(DeviceWindowSourceTest, StopWaitsForARunningCallbackAndIsFinal) {
  DeviceWindowSource source;
  std::atomic<bool> in_callback = false;
  std::atomic<int> calls = 0;
  ASSERT_TRUE(source.Start([&] {
    in_callback = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ++calls;
    in_callback = false;
  }));
  HWND window = SourceWindow();
  ASSERT_NE(window, nullptr);
  PostMessageA(window, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
  while (!in_callback) std::this_thread::yield();

  source.Stop();
  EXPECT_FALSE(in_callback);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(SourceWindow(), nullptr);
  Broadcast(DBT_DEVNODES_CHANGED);
  EXPECT_EQ(calls, 1);
  source.Stop();  // stopping again does nothing

  // A stopped source starts again.
  std::atomic<int> later = 0;
  ASSERT_TRUE(source.Start([&] { ++later; }));
  Broadcast(DBT_DEVNODES_CHANGED);
  EXPECT_GE(later, 1);
}

// taskkill without /F closes every top-level window of a process, this hidden one included, before
// the program's own window closes and stops the source.
TEST(DeviceWindowSourceTest, ACloseFromOutsideNeitherEndsTheNoticesNorHoldsUpTheStop) {
  DeviceWindowSource source;
  std::atomic<int> calls = 0;
  ASSERT_TRUE(source.Start([&] { ++calls; }));
  HWND window = SourceWindow();
  ASSERT_NE(window, nullptr);

  SendMessageA(window, WM_CLOSE, 0, 0);
  EXPECT_EQ(SourceWindow(), window);
  Broadcast(DBT_DEVNODES_CHANGED);
  EXPECT_GE(calls, 1);

  ExpectReturnsWithin(20s, "Stop()", [&] { source.Stop(); });
  EXPECT_EQ(SourceWindow(), nullptr);
}

}  // namespace
