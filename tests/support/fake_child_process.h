/*
 * Plays the part of the system's process calls: a test fills in the script fields, passes the
 * object to the code under test, then checks the recorded calls. Wait drives the script, moving
 * one index through both waits and arrivals and adding that step's text to pending.
 * OutputAvailable measures pending and ReadOutput drains it from the front, while the result of
 * Start decides whether Process gives a handle.
 */
#pragma once
// A scripted child process for the runner's and the capture's rules: each
// wait may make more output arrive; every call is recorded.
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace tarnwick::testing {

class FakeChildProcess : public ChildProcessSystem {
 public:
  // Script.
  bool open_pipes_result = true;
  bool start_result = true;
  std::vector<ChildWait> waits;                            // answers in order; kEnded after them
  std::vector<std::string> arrivals;                       // output arriving during wait i
  size_t read_limit = std::numeric_limits<size_t>::max();  // most a read returns
  bool read_fails = false;
  std::optional<uint32_t> exit_code = 0;
  std::function<void()> on_wait;

  // Record.
  std::vector<std::string> calls;
  std::string pipe_input;
  ChildLaunch launch;
  std::string pending;  // output waiting in the pipe

  void AllowBreakawayFromJob(const std::u16string& job_name) override {
    calls.push_back("job " + std::string(job_name.begin(), job_name.end()));
  }
  bool OpenPipes(const std::string& input) override {
    calls.push_back("pipes");
    pipe_input = input;
    return open_pipes_result;
  }
  bool Start(const ChildLaunch& l) override {
    calls.push_back("start");
    launch = l;
    started_ = start_result;
    return start_result;
  }
  // The address of a private member serves as a distinct non-null handle, given only once Start
  // has succeeded.
  void* Process() const override { return started_ ? const_cast<int*>(&process_) : nullptr; }
  ChildWait Wait(uint32_t milliseconds) override {
    calls.push_back("wait " + std::to_string(milliseconds));
    // The hook runs before the index is used, so it can still change the script for this very
    // wait.
    if (on_wait) {
      on_wait();
    }
    // Output arrives whatever the answer is, so a wait that returns kEnded can still leave text to
    // be read.
    if (wait_index_ < arrivals.size()) {
      pending += arrivals[wait_index_];
    }
    const ChildWait answer = wait_index_ < waits.size() ? waits[wait_index_] : ChildWait::kEnded;
    ++wait_index_;
    return answer;
  }
  uint32_t OutputAvailable() override { return static_cast<uint32_t>(pending.size()); }
  bool ReadOutput(char* buffer, uint32_t size, uint32_t& read) override {
    calls.push_back("read " + std::to_string(size));
    if (read_fails) {
      read = 0;
      return false;
    }
    // With 10 bytes pending, a size of 4096 and a read_limit of 4, successive reads give 4, 4, 2
    // and then 0, still returning true.
    const size_t n = std::min({static_cast<size_t>(size), pending.size(), read_limit});
    std::memcpy(buffer, pending.data(), n);
    pending.erase(0, n);
    read = static_cast<uint32_t>(n);
    return true;
  }
  bool ExitCode(uint32_t& code) override {
    calls.push_back("exit code");
    if (!exit_code) {
      return false;
    }
    code = *exit_code;
    return true;
  }

 private:
  bool started_ = false;
  size_t wait_index_ = 0;
  int process_ = 0;
};

}  // namespace tarnwick::testing
