#pragma once
// A background thread of `serve` that runs a round at once and then every
// interval, until it is destroyed (the alerts, the folding of days and
// hours). A round that throws is logged once per spell of failures, then
// quietly tried again each interval until one succeeds.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tarnwick::collector {

class Periodic {
 public:
  // Whether the thread is being stopped: a long round checks it between steps.
  using Stopping = std::function<bool()>;
  // `what` begins the log line of a failure ("alerts: ..."); `failed` runs
  // after each failed round (to drop a connection, say).
  Periodic(std::string what,
           std::chrono::milliseconds interval,
           std::function<void(const Stopping&)> round,
           std::function<void()> failed = {});
  // Ends the wait, lets the round under way finish, and joins.
  ~Periodic();
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

 private:
  void Run();
  bool StopAsked();

  std::string what_;
  std::chrono::milliseconds interval_;
  std::function<void(const Stopping&)> round_;
  std::function<void()> failed_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tarnwick::collector
