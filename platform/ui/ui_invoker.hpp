// Hands calls from other threads to the UI thread and waits for them.
//
// This is the one place where the UI layers cross threads, and its rules are:
//   - A call handed over by Invoke() runs on the UI thread, inside RunPending(), and its caller
//     waits until it has run. Invoke() on the UI thread itself runs the call at once.
//   - A call handed over by Post() runs on the UI thread later, in order with the others; its
//     caller does not wait (from the UI thread too, it runs at the next RunPending()).
//   - The UI thread never waits for a caller: RunPending() only runs what is already queued, so a
//     UI thread that keeps pumping (in its event wait, in a modal box, anywhere) can never
//     deadlock against a thread blocked in Invoke().
//   - Shutdown() (on the UI thread) is final: from then on no handed-over call runs, queued calls
//     are dropped and their callers released with false. A call that has already started runs to
//     its end, and its caller is released with true only then.
//   - RunPending() may be entered again from inside a call it runs (a modal loop serves hand-overs
//     too). Each RunPending() marks done exactly the requests it took from the queue, and a request
//     records for itself that it was taken, so nested serving shares no state between the levels:
//     a caller is never released while the call it handed over is still running at any level.
//   - A posted call, and whatever it captured, is destroyed without the invoker's lock held (after
//     it ran, or when Shutdown() drops it), so a destructor may post in turn.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace ui {

class UiInvoker {
 public:
  // `wake` asks the UI thread to call RunPending() soon. It is called from any thread, without
  // the invoker's lock held, and must not block.
  using Wake = std::function<void()>;

  // Constructed on the UI thread, which it then serves.
  explicit UiInvoker(Wake wake);
  UiInvoker(const UiInvoker&) = delete;
  UiInvoker& operator=(const UiInvoker&) = delete;

  // Runs `call` on the UI thread and waits for it. False when it was dropped by Shutdown().
  bool Invoke(const std::function<void()>& call);

  // Queues `call` to run on the UI thread and returns at once. False after Shutdown().
  bool Post(std::function<void()> call);

  // UI thread: runs every call queued so far, in order. True when calls queued meanwhile wait
  // for the next round (their wake has been asked for).
  bool RunPending();

  // UI thread: drops queued calls, releases their callers and refuses all later ones.
  void Shutdown();

  bool OnUiThread() const { return std::this_thread::get_id() == ui_thread_; }
  bool IsShutDown() const;

 private:
  // A call waited for by its caller, which owns it. Both flags are written under the lock by the
  // RunPending() that took it from the queue.
  struct Request {
    const std::function<void()>* call;
    bool taken = false;  // out of the queue: it will run and be marked done
    bool done = false;
  };
  // One queued call: either an Invoke()d request or a Post()ed call owned by the queue.
  struct Item {
    Request* request = nullptr;
    std::function<void()> posted;
  };

  const std::thread::id ui_thread_;
  const Wake wake_;
  mutable std::mutex mutex_;
  std::condition_variable finished_;
  std::deque<Item> queue_;
  bool shut_down_ = false;
};

}  // namespace ui
