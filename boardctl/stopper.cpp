/*
 * Implements Stopper with one mutex and condition variable that guard the stopped flag, the ending
 * flag and the attached connection. It also holds the platform hooks that turn Ctrl+C or a signal
 * into a call to Stop.
 */
#include "boardctl/stopper.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

namespace boardctl {

// Setting ending_ under the lock wakes the timer thread so it exits without calling Stop. The join
// keeps that thread from touching members after they are destroyed.
Stopper::~Stopper() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  if (timer_.joinable()) timer_.join();
}

void Stopper::Stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  if (connection_ != nullptr) connection_->Cancel();
  changed_.notify_all();
}

bool Stopper::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void Stopper::StopAt(std::chrono::steady_clock::time_point deadline) {
  timer_ = std::thread([this, deadline] {
    std::unique_lock lock(mutex_);
    // wait_until returns false only when the deadline passes with neither flag set. The lock is
    // released first because Stop takes the same mutex.
    if (!changed_.wait_until(lock, deadline, [this] { return ending_ || stopped_; })) {
      lock.unlock();
      Stop();
    }
  });
}

void Stopper::Attach(boards::Connection* connection) {
  std::lock_guard lock(mutex_);
  connection_ = connection;
  // A connection attached after a stop is cancelled at once, so a read started on it returns
  // promptly.
  if (stopped_) connection_->Cancel();
}

void Stopper::Detach() {
  std::lock_guard lock(mutex_);
  connection_ = nullptr;
}

bool Stopper::Sleep(std::chrono::milliseconds how_long) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before waiting, so an earlier stop returns at once, and a stop during
  // the wait ends it early.
  return !changed_.wait_for(lock, how_long, [this] { return stopped_; });
}

#if defined(_WIN32)
namespace {
Stopper* console_stopper = nullptr;
// Returning TRUE tells Windows the console event was handled.
BOOL WINAPI OnConsoleEvent(DWORD) {
  console_stopper->Stop();
  return TRUE;
}
}  // namespace

void StopOnSignals(Stopper& stopper) {
  console_stopper = &stopper;
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}
#else
void StopOnSignals(Stopper& stopper) {
  ::signal(SIGPIPE, SIG_IGN);
  // Blocked here, and so in every thread started later; one thread takes them synchronously,
  // where stopping may lock and cancel.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals, &stopper] {
    int signal = 0;
    while (sigwait(&signals, &signal) == 0) stopper.Stop();
  }).detach();
}
#endif

}  // namespace boardctl
