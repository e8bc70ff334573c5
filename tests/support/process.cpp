/*
 * Starts a binary with fork and execve, gives it a built environment and optionally fewer
 * processors, and sends its stdout and stderr into two pipes. Two threads pump those pipes into
 * strings. The pumps, err(), out() and the waits share mu_, cv_, both buffers and both done flags,
 * and every drain wakes cv_ so waiters recheck. wait_exit records the status once, then gives the
 * pumps up to 2 s to reach end of stream so the last output is kept. The destructor kills the
 * child only when no status was recorded, then joins both threads and closes the read ends.
 */
#include "support/process.hpp"

#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <poll.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace tarvex::testing {

// The address's port is zero, so bind lets the kernel pick one; getsockname reads it back and the
// socket is closed at once, so another process may take the port before the caller binds it.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

Process::Process(const std::string& binary, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, int processors) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> envs;
  // The kept variables come from the caller only when `env` does not name them, and `env` entries
  // follow, so a given PATH replaces the inherited one rather than appearing twice.
  for (const char* keep : {"PATH", "HOME", "SSL_CERT_FILE", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* v = std::getenv(keep); v && !env.count(keep)) envs.push_back(std::string(keep) + "=" + v);
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // Keeps the first `processors` CPUs of the caller's set: with CPUs {0,1,2,3} and processors 2,
  // CPUs 0 and 1 are counted and kept, and 2 and 3 are cleared because kept is already 2.
  if (processors > 0 && ::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    int kept = 0;
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &cpus) && kept++ >= processors) CPU_CLR(i, &cpus);
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only the child's affinity is narrowed; the test process keeps all its CPUs.
    if (processors > 0) ::sched_setaffinity(0, sizeof cpus, &cpus);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent closed the write ends above, so a pump reads end of stream once the child and
  // anything it spawned stop holding them.
  out_fd_ = out[0];
  err_fd_ = err[0];
  // Reads happen under the lock and never block, so err() can take what is in the pipe
  // right now: everything the process wrote before answering a request is seen.
  ::fcntl(out_fd_, F_SETFL, O_NONBLOCK);
  ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
  // Both lambdas capture `this`, so the threads must be joined before the members they touch go
  // away, as the destructor does.
  out_thread_ = std::thread([this] { pump(out_fd_, out_); });
  err_thread_ = std::thread([this] { pump(err_fd_, err_); });
}

// Takes what the pipe holds now; false once the writer has closed it. Called with mu_ held.
bool Process::drain(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    // EAGAIN means the pipe is empty but still open; a read of 0 (every writer closed) or any
    // other error ends the stream.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    return false;
  }
}

// A poll timeout or error only leads to an empty drain, so the loop wakes at least every 100 ms
// and re-takes the lock.
void Process::pump(int fd, std::string& into) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 100);
    std::lock_guard lock(mu_);
    bool open = drain(fd, into);
    cv_.notify_all();
    // The stream is identified by comparing fd, so exactly one done flag is set per pump.
    if (!open) {
      (fd == out_fd_ ? out_done_ : err_done_) = true;
      return;
    }
  }
}

// With a recorded status the child is already reaped; otherwise it is killed and reaped, which
// also waits briefly for the pumps.
Process::~Process() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait_exit(std::chrono::seconds(5));
  }
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
  ::close(out_fd_);
  ::close(err_fd_);
}

bool Process::wait_for(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate also stops on stderr's end, so the second search tells a found text from an
  // exit; a timeout also returns false.
  return cv_.wait_for(lock, timeout, [&] { return err_.find(text) != std::string::npos || err_done_; }) &&
         err_.find(text) != std::string::npos;
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
  // The status is cached because a reaped pid cannot be waited for again.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A signal death maps to 128 plus its number, so SIGKILL gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Let the readers take what the process wrote last.
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(2), [&] { return out_done_ && err_done_; });
      return status_;
    }
    // A zero timeout makes a single waitpid check, as wait_listening and not_ready use it.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Process::wait_listening(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (up) return true;
    // Stops early once the process has exited, instead of retrying until the deadline.
    if (wait_exit(std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Process::signal(int sig) { ::kill(pid_, sig); }

std::string Process::not_ready(const std::string& what) {
  auto status = wait_exit(std::chrono::milliseconds(0));
  auto limit = std::chrono::duration_cast<std::chrono::seconds>(kStartLimit).count();
  // For example, with no slowdown: "gateway did not start within 60 s; its output:" followed by
  // stdout and then stderr.
  std::string why = status ? ": it ended with status " + std::to_string(*status) : " within " + std::to_string(limit) + " s";
  return what + " did not start" + why + "; its output:\n" + out() + err();
}

std::string Process::err() const {
  std::lock_guard lock(mu_);
  // Draining here takes whatever the pipe holds now, even if the pump thread has not woken yet.
  if (!err_done_) drain(err_fd_, err_);
  return err_;
}

std::string Process::out() const {
  std::lock_guard lock(mu_);
  if (!out_done_) drain(out_fd_, out_);
  return out_;
}

std::vector<std::string> Process::lines() const {
  std::vector<std::string> out;
  // A last line without a newline still becomes the final element.
  std::istringstream in(err());
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace tarvex::testing
