/*
 * Runs the board's control pipe on a thread of its own. Listen makes the first instance and hands
 * it to Run. Run waits for a client, makes the next instance, and then passes the connected one to
 * ServeClient. ServeClient reads one command, calls serve_, writes the answer as one message, and
 * waits for the client to close its end. Every wait goes through Finish, which also watches stop_,
 * the event the destructor sets.
 */
#include "tools/vboard/win32/control_pipe.hpp"

#include <vector>

namespace vboard::win32 {
namespace {

// A command message longer than this is not served, because its read reports more data and Finish
// gives false.
constexpr DWORD kMaxCommand = 4096;
// The same size as the answer buffer CallBoard reads into.
constexpr DWORD kAnswerBuffer = 64 * 1024;
// A client that sends nothing, or does not take its answer, is given up after this long.
constexpr DWORD kClientTimeoutMs = 2000;

}  // namespace

ControlPipe::ControlPipe(Serve serve)
    : serve_(std::move(serve)), stop_(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

ControlPipe::~ControlPipe() {
  // The thread is joinable only after a successful Listen.
  if (thread_.joinable()) {
    ::SetEvent(stop_);
    thread_.join();
  }
  ::CloseHandle(stop_);
}

std::string ControlPipe::Listen(const std::string& name) {
  name_ = name;
  // FILE_FLAG_FIRST_PIPE_INSTANCE makes this fail when the name is already served.
  const HANDLE first = NewInstance(true);
  if (first == INVALID_HANDLE_VALUE) {
    return "cannot serve " + name + " (error " + std::to_string(::GetLastError()) +
           "): is another board running?";
  }
  thread_ = std::thread([this, first] { Run(first); });
  return {};
}

HANDLE ControlPipe::NewInstance(bool first) {
  return ::CreateNamedPipeA(
      name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
      kAnswerBuffer, kMaxCommand, 0, nullptr);
}

bool ControlPipe::Finish(HANDLE pipe, OVERLAPPED& op, DWORD& count, DWORD timeout_ms) {
  const HANDLE waits[] = {stop_, op.hEvent};
  // Index 0 is stop_, so stop, timeout and WAIT_FAILED all cancel. The blocking
  // GetOverlappedResult waits for the cancelled operation to end before op and its buffer go.
  if (::WaitForMultipleObjects(2, waits, FALSE, timeout_ms) != WAIT_OBJECT_0 + 1) {
    ::CancelIoEx(pipe, &op);
    ::GetOverlappedResult(pipe, &op, &count, TRUE);
    return false;
  }
  return ::GetOverlappedResult(pipe, &op, &count, FALSE);
}

void ControlPipe::Run(HANDLE listening) {
  OVERLAPPED connect{};
  connect.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // The loop ends once NewInstance fails, or on stop.
  while (listening != INVALID_HANDLE_VALUE) {
    ::ResetEvent(connect.hEvent);
    DWORD unused = 0;
    const bool connected =
        ::ConnectNamedPipe(listening, &connect) || ::GetLastError() == ERROR_PIPE_CONNECTED ||
        (::GetLastError() == ERROR_IO_PENDING && Finish(listening, connect, unused, INFINITE));
    // Checked after the connect, since Finish also returns false when stop_ is set.
    if (::WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) {
      ::CloseHandle(listening);
      break;
    }
    // The next client finds this one listening while the current one is served.
    const HANDLE next = NewInstance(false);
    if (connected) ServeClient(listening);
    ::DisconnectNamedPipe(listening);
    ::CloseHandle(listening);
    listening = next;
  }
  ::CloseHandle(connect.hEvent);
}

void ControlPipe::ServeClient(HANDLE pipe) {
  OVERLAPPED op{};
  op.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<char> command(kMaxCommand);
  DWORD count = 0;
  const bool received =
      (::ReadFile(pipe, command.data(), kMaxCommand, nullptr, &op) ||
       ::GetLastError() == ERROR_IO_PENDING) &&
      Finish(pipe, op, count, kClientTimeoutMs);
  if (received) {
    const std::string answer = serve_(std::string(command.data(), count));
    ::ResetEvent(op.hEvent);
    const bool sent = (::WriteFile(pipe, answer.data(), static_cast<DWORD>(answer.size()), nullptr,
                                   &op) ||
                       ::GetLastError() == ERROR_IO_PENDING) &&
                      Finish(pipe, op, count, kClientTimeoutMs);
    // Disconnecting drops what the client has not read yet: wait until it closes its end.
    if (sent) {
      ::ResetEvent(op.hEvent);
      // This one-byte read only waits: it ends when the client closes its handle, or after the
      // timeout.
      char spare;
      if (::ReadFile(pipe, &spare, 1, nullptr, &op) || ::GetLastError() == ERROR_IO_PENDING) {
        Finish(pipe, op, count, kClientTimeoutMs);
      }
    }
  }
  ::CloseHandle(op.hEvent);
}

}  // namespace vboard::win32
