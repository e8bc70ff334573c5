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

namespace tarvex::testing {

// A TCP port that was free a moment ago.
int free_port();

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
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  // The exit status, once the process has ended within the timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  void signal(int sig);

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
