// One plugged device: a message-mode named pipe whose name is the device path. Each open of the
// path is a pipe instance; the board sends every input report to each instance connected at that
// moment (one message each, as the system gives each open handle its own copy) and takes every
// message a client writes as one output report.
//
// Threads: one thread of the pipe's own owns every instance and all their I/O. Others only queue
// input reports (Deliver) and read the count of connected instances; the destructor stops the
// thread and then closes the instances, so clients' reads and writes fail from then on and the
// path no longer opens.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vboard::win32 {

using Bytes = std::vector<std::uint8_t>;

class DevicePipe {
 public:
  // Called on the pipe's thread with each output report, as the client wrote it.
  using OutputSink = std::function<void(Bytes report)>;

  // Makes the pipe's first instances, so that the path opens once this returns. A refusing device
  // lets opens that ask for no access through (attribute queries) and refuses those that ask to
  // read or write with ERROR_ACCESS_DENIED. Gives null and an error text when the path is in use.
  static std::unique_ptr<DevicePipe> Create(const std::string& path, bool refuse,
                                            OutputSink on_output, std::string& error);
  ~DevicePipe();
  DevicePipe(const DevicePipe&) = delete;
  DevicePipe& operator=(const DevicePipe&) = delete;

  // Queues an input report (report id first) for every instance connected when the pipe's thread
  // takes it. Each instance keeps at most kBacklog reports its client has not read; older ones
  // are dropped, as by the system's ring buffer.
  void Deliver(Bytes report);
  int Connections() const { return connections_.load(); }

  static constexpr std::size_t kBacklog = 32;

 private:
  struct Instance;

  DevicePipe(std::string path, bool refuse, OutputSink on_output);
  bool AddListener(bool first);
  void Run();
  void TakeQueued();
  bool Listen(Instance& instance);
  bool OnConnected(Instance& instance);
  // Closes an instance whose client is gone, keeping enough instances listening.
  void Drop(Instance* dead);
  void StartRead(Instance& instance);
  bool StartWrite(Instance& instance);
  bool CompleteRead(Instance& instance);
  bool CompleteWrite(Instance& instance);

  const std::string path_;
  const bool refuse_;
  const OutputSink on_output_;
  HANDLE stop_ = nullptr;
  HANDLE queued_ = nullptr;
  std::mutex queue_mutex_;
  std::deque<Bytes> queue_;
  std::vector<std::unique_ptr<Instance>> instances_;  // the pipe's thread's, once it runs
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace vboard::win32
