/*
 * One thread alternates between round_ and a timed wait; the destructor reaches it through stop_,
 * which mutex_ guards and wake_ announces.
 */
#include "collector/periodic.h"

#include <exception>
#include <utility>

#include "collector/log.h"

namespace tarnwick::collector {

// thread_ is declared last, so Run starts when the other members are built.
Periodic::Periodic(std::string what,
                   std::chrono::milliseconds interval,
                   std::function<void(const Stopping&)> round,
                   std::function<void()> failed)
    : what_(std::move(what)),
      interval_(interval),
      round_(std::move(round)),
      failed_(std::move(failed)),
      thread_([this] { Run(); }) {}

Periodic::~Periodic() {
  {
    // Set under the mutex, or the wake-up could fall between Run's test of stop_ and its sleep and
    // be lost.
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool Periodic::StopAsked() {
  std::lock_guard lock(mutex_);
  return stop_;
}

void Periodic::Run() {
  const Stopping stopping = [this] { return StopAsked(); };
  bool failing = false;
  while (!stopping()) {
    try {
      round_(stopping);
      failing = false;
    } catch (const std::exception& e) {
      if (!failing && !stopping()) {
        Log(what_ + ": " + e.what());
      }
      failing = true;
      if (failed_) {
        failed_();
      }
    }
    std::unique_lock lock(mutex_);
    // The interval counts from the end of a round.
    wake_.wait_for(lock, interval_, [this] { return stop_; });
  }
}

}  // namespace tarnwick::collector
