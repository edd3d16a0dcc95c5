#include "tools/vboard/win32/device_pipe.hpp"

#include <algorithm>
#include <array>

namespace vboard::win32 {
namespace {

// Instances waiting for a client. A system's device path never answers an open with "busy", so
// a burst of opens must find one even while this thread is not scheduled: on a loaded machine
// under Wine it can miss a program's first seven opens in a row, so there are more than twice
// that many. Each costs a pipe handle and three events.
constexpr int kListeners = 16;
constexpr DWORD kBufferSize = 4096;
constexpr std::size_t kHeldRefused = 16;

HANDLE NewEvent() { return ::CreateEventA(nullptr, TRUE, FALSE, nullptr); }

}  // namespace

struct DevicePipe::Instance {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  // Which operations the system may still complete: each is waited for before the buffers go.
  bool connecting = false;
  bool reading = false;
  bool writing = false;
  bool connected = false;
  bool refused = false;  // a client of a refusing device, held open until later ones push it out
  bool skipping = false;  // the rest of a message too long for an output report
  // Set with the operation's event when the system answered at once: a client that connected
  // before ConnectNamedPipe was called, a read that could not start.
  bool connected_early = false;
  bool broken = false;
  OVERLAPPED connect{};
  OVERLAPPED read{};
  OVERLAPPED write{};
  std::array<std::uint8_t, 64> in{};
  Bytes out;
  std::deque<Bytes> backlog;

  Instance() {
    connect.hEvent = NewEvent();
    read.hEvent = NewEvent();
    write.hEvent = NewEvent();
  }
  ~Instance() {
    if (pipe != INVALID_HANDLE_VALUE) {
      // The system may still write into the buffers of an operation in flight: end each one and
      // wait for it before they go.
      ::CancelIoEx(pipe, nullptr);
      DWORD count = 0;
      if (connecting) ::GetOverlappedResult(pipe, &connect, &count, TRUE);
      if (reading && !broken) ::GetOverlappedResult(pipe, &read, &count, TRUE);
      if (writing) ::GetOverlappedResult(pipe, &write, &count, TRUE);
      ::DisconnectNamedPipe(pipe);
      ::CloseHandle(pipe);
    }
    for (HANDLE event : {connect.hEvent, read.hEvent, write.hEvent}) {
      if (event != nullptr) ::CloseHandle(event);
    }
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
};

std::unique_ptr<DevicePipe> DevicePipe::Create(const std::string& path, bool refuse,
                                               OutputSink on_output, std::string& error) {
  std::unique_ptr<DevicePipe> pipe(new DevicePipe(path, refuse, std::move(on_output)));
  for (int i = 0; i < kListeners; ++i) {
    if (!pipe->AddListener(i == 0)) {
      error = "cannot serve " + path + " (error " + std::to_string(::GetLastError()) + ")";
      return nullptr;
    }
  }
  pipe->thread_ = std::thread([raw = pipe.get()] { raw->Run(); });
  return pipe;
}

DevicePipe::DevicePipe(std::string path, bool refuse, OutputSink on_output)
    : path_(std::move(path)),
      refuse_(refuse),
      on_output_(std::move(on_output)),
      stop_(NewEvent()),
      queued_(::CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}

DevicePipe::~DevicePipe() {
  if (thread_.joinable()) {
    ::SetEvent(stop_);
    thread_.join();
  }
  instances_.clear();
  ::CloseHandle(stop_);
  ::CloseHandle(queued_);
}

void DevicePipe::Deliver(Bytes report) {
  {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(report));
  }
  ::SetEvent(queued_);
}

bool DevicePipe::AddListener(bool first) {
  auto instance = std::make_unique<Instance>();
  // A refusing device's pipe only sends, so the system refuses clients that ask to write.
  const DWORD direction = refuse_ ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_DUPLEX;
  instance->pipe = ::CreateNamedPipeA(
      path_.c_str(), direction | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, kBufferSize,
      kBufferSize, 0, nullptr);
  if (instance->pipe == INVALID_HANDLE_VALUE) return false;
  if (!Listen(*instance)) return false;
  instances_.push_back(std::move(instance));
  return true;
}

bool DevicePipe::Listen(Instance& instance) {
  if (::ConnectNamedPipe(instance.pipe, &instance.connect)) return true;
  switch (::GetLastError()) {
    case ERROR_IO_PENDING:
      instance.connecting = true;
      return true;
    case ERROR_PIPE_CONNECTED:
      instance.connected_early = true;
      ::SetEvent(instance.connect.hEvent);
      return true;
    default:
      return false;
  }
}

bool DevicePipe::OnConnected(Instance& instance) {
  DWORD unused = 0;
  const bool connected = instance.connected_early ||
                         ::GetOverlappedResult(instance.pipe, &instance.connect, &unused, FALSE);
  instance.connected_early = false;
  instance.connecting = false;
  ::ResetEvent(instance.connect.hEvent);
  if (!connected) return false;
  instance.connected = true;
  if (refuse_) {
    // Only opens without access rights get here (attribute queries); nothing is read or written.
    // The client's handle must stay connected while it asks, so the instance is kept until
    // kHeldRefused later ones have come.
    instance.refused = true;
    AddListener(false);
    std::vector<Instance*> refused;
    for (const auto& i : instances_) {
      if (i->refused) refused.push_back(i.get());
    }
    if (refused.size() > kHeldRefused) Drop(refused.front());
    return true;
  }
  connections_.fetch_add(1);
  StartRead(instance);
  AddListener(false);
  return true;
}

void DevicePipe::Run() {
  for (;;) {
    std::vector<HANDLE> waits = {stop_, queued_};
    std::vector<std::pair<Instance*, OVERLAPPED*>> ops;
    for (const auto& instance : instances_) {
      if (!instance->connected) {
        ops.emplace_back(instance.get(), &instance->connect);
      } else {
        if (instance->reading) ops.emplace_back(instance.get(), &instance->read);
        if (instance->writing) ops.emplace_back(instance.get(), &instance->write);
      }
    }
    for (const auto& [instance, op] : ops) waits.push_back(op->hEvent);
    // Far more than any test opens at once; past it the newest instances wait their turn.
    const DWORD count = static_cast<DWORD>(std::min<std::size_t>(waits.size(), MAXIMUM_WAIT_OBJECTS));
    const DWORD signalled = ::WaitForMultipleObjects(count, waits.data(), FALSE, INFINITE);
    if (signalled == WAIT_OBJECT_0 || signalled == WAIT_FAILED) return;
    if (signalled == WAIT_OBJECT_0 + 1) {
      // A client whose open completed before the reports were queued gets them too.
      for (std::size_t i = 0; i < instances_.size(); ++i) {
        Instance* instance = instances_[i].get();
        if (!instance->connected &&
            ::WaitForSingleObject(instance->connect.hEvent, 0) == WAIT_OBJECT_0 &&
            !OnConnected(*instance)) {
          Drop(instance);
          --i;
        }
      }
      TakeQueued();
      continue;
    }
    auto [instance, op] = ops[signalled - WAIT_OBJECT_0 - 2];
    bool alive = true;
    if (op == &instance->connect) {
      alive = OnConnected(*instance);
    } else if (op == &instance->read) {
      alive = CompleteRead(*instance);
    } else {
      alive = CompleteWrite(*instance);
    }
    if (!alive) Drop(instance);
  }
}

void DevicePipe::Drop(Instance* dead) {
  if (dead->connected && !dead->refused) connections_.fetch_sub(1);
  std::erase_if(instances_, [dead](const auto& i) { return i.get() == dead; });
  const auto listening = std::count_if(instances_.begin(), instances_.end(),
                                       [](const auto& i) { return !i->connected; });
  if (listening < kListeners) AddListener(false);
}

void DevicePipe::TakeQueued() {
  std::deque<Bytes> reports;
  {
    std::lock_guard lock(queue_mutex_);
    reports.swap(queue_);
  }
  for (const auto& instance : instances_) {
    if (!instance->connected || instance->refused) continue;
    for (const Bytes& report : reports) {
      if (instance->backlog.size() == kBacklog) instance->backlog.pop_front();
      instance->backlog.push_back(report);
    }
    if (!instance->writing) StartWrite(*instance);
  }
}

// A read that completes at once sets its event as well; the loop takes every completion there.
void DevicePipe::StartRead(Instance& instance) {
  ::ResetEvent(instance.read.hEvent);
  instance.reading = true;
  if (::ReadFile(instance.pipe, instance.in.data(), static_cast<DWORD>(instance.in.size()), nullptr,
                 &instance.read)) {
    return;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_IO_PENDING || error == ERROR_MORE_DATA) return;
  instance.broken = true;
  ::SetEvent(instance.read.hEvent);
}

bool DevicePipe::CompleteRead(Instance& instance) {
  if (instance.broken) return false;
  DWORD count = 0;
  const bool whole = ::GetOverlappedResult(instance.pipe, &instance.read, &count, FALSE);
  const DWORD error = whole ? ERROR_SUCCESS : ::GetLastError();
  instance.reading = false;
  if (!whole && error != ERROR_MORE_DATA) return false;  // the client closed its handle
  // A message longer than the buffer is no output report of this device: it is skipped whole.
  if (whole && !instance.skipping && count > 0) {
    on_output_(Bytes(instance.in.begin(), instance.in.begin() + count));
  }
  instance.skipping = !whole;
  StartRead(instance);
  return true;
}

bool DevicePipe::StartWrite(Instance& instance) {
  if (instance.backlog.empty()) return true;
  instance.out = std::move(instance.backlog.front());
  instance.backlog.pop_front();
  ::ResetEvent(instance.write.hEvent);
  instance.writing = true;
  if (::WriteFile(instance.pipe, instance.out.data(), static_cast<DWORD>(instance.out.size()),
                  nullptr, &instance.write) ||
      ::GetLastError() == ERROR_IO_PENDING) {
    return true;
  }
  instance.writing = false;
  return false;
}

bool DevicePipe::CompleteWrite(Instance& instance) {
  DWORD count = 0;
  const bool ok = ::GetOverlappedResult(instance.pipe, &instance.write, &count, FALSE);
  instance.writing = false;
  return ok && StartWrite(instance);
}

}  // namespace vboard::win32
