#pragma once
// Runs the real gateway binary with a chosen environment and reads what it logs.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/slowdown.hpp"

namespace tarvex::testing {

// A TCP port that was free a moment ago.
int free_port();

// How long a child may take to become ready (or to end): enough for an ASan build on two
// loaded cores (and the tests' time scale past that). Every wait ends as soon as its
// condition holds, so a fast start stays fast.
inline const std::chrono::milliseconds kStartLimit = scaled(std::chrono::seconds(60));

class Process {
 public:
  // `env` replaces the environment entirely (PATH and HOME are kept); unset = not given.
  // `processors` above 0: the process may run on only that many of the caller's processors.
  Process(const std::string& binary, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          int processors = 0);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits for a stderr line containing `text`; false on timeout or exit.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = kStartLimit);
  // The exit status, once the process has ended within the timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = kStartLimit);
  // Waits until something accepts connections on 127.0.0.1:`port`; false on timeout or exit.
  bool wait_listening(int port, std::chrono::milliseconds timeout = kStartLimit);
  void signal(int sig);
  // Why `what` (this process) did not start: it ended, or the limit passed; with its output.
  std::string not_ready(const std::string& what);

  std::string err() const;  // all of stderr so far, up to what the pipe holds now
  std::string out() const;
  std::vector<std::string> lines() const;  // stderr, line by line

 private:
  void pump(int fd, std::string& into);
  static bool drain(int fd, std::string& into);
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  mutable std::string out_, err_;
  bool out_done_ = false, err_done_ = false;
  std::optional<int> status_;
  std::thread out_thread_, err_thread_;
};

}  // namespace tarvex::testing
