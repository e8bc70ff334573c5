// Back-end calls through the real binary under strain: a worker whose socket never runs dry,
// and a back end that goes away and comes back.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/gateway.hpp"

namespace tarvex::testing {
namespace {

using namespace std::chrono_literals;

// A client that writes `head`, then `chunk` over and over as fast as the socket takes it,
// and reads and drops whatever comes back, until it is destroyed.
class Flood {
 public:
  Flood(int port, std::string head, std::string chunk) : client_(port), head_(std::move(head)), chunk_(std::move(chunk)) {
    // Short socket timeouts, so both threads see the end soon.
    timeval tv{0, 100000};
    ::setsockopt(client_.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(client_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    client_.send_raw(head_);
    writer_ = std::thread([this] {
      while (!stop_)
        if (::send(client_.fd(), chunk_.data(), chunk_.size(), MSG_NOSIGNAL) < 0 && !timed_out()) break;
    });
    reader_ = std::thread([this] {
      char buf[65536];
      while (!stop_) {
        ssize_t n = ::recv(client_.fd(), buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && !timed_out())) break;
      }
    });
  }
  ~Flood() {
    stop_ = true;
    writer_.join();
    reader_.join();
  }

 private:
  static bool timed_out() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
  HttpClient client_;
  std::string head_, chunk_;
  std::atomic<bool> stop_{false};
  std::thread writer_, reader_;
};

std::string repeated(const std::string& s, size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += s;
  return out;
}

// Sockets that always have bytes to read keep a handler of their worker ready at every turn;
// the worker still reads its back-end replies between them. With one worker, the health
// calls share it with four such sockets.
TEST(BusyWorker, ASocketThatNeverRunsDryLeavesRepliesTheirTurn) {
  Gateway gw({}, {}, 1);
  struct Case {
    const char* what;
    std::string head, chunk;
  };
  const std::string unmatched = "GET /v1/nowhere HTTP/1.1\r\nhost: x\r\n\r\n";
  for (const auto& c : std::vector<Case>{
           {"a body to an unmatched path", "POST /v1/nowhere HTTP/1.1\r\nhost: x\r\ncontent-length: 1000000000000000\r\n\r\n",
            std::string(1 << 18, '\0')},
           {"pipelined unmatched requests", unmatched, repeated(unmatched, 1 << 18)},
       }) {
    std::vector<std::unique_ptr<Flood>> floods;
    for (int i = 0; i < 4; ++i) floods.push_back(std::make_unique<Flood>(gw.port, c.head, c.chunk));
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 3; ++i) {
      HttpClient client(gw.port);
      client.send_raw("GET /v1/health HTTP/1.1\r\nhost: x\r\n\r\n");
      auto r = client.read_response(5s);
      ASSERT_TRUE(r) << "no health answer within 5 s beside " << c.what;
      EXPECT_EQ(r->status, 200) << c.what;
    }
  }
}

// Polls health until it answers 200; false after `limit`.
bool answers_within(Gateway& gw, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    if (gw.get("/v1/health").status == 200) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// While the back end is away every call fails with 503; once it listens again on the same
// port the gateway answers soon, whether requests kept coming meanwhile or not.
TEST(BackendRestart, AnswersSoonOnceTheBackEndListensAgain) {
  Gateway gw;
  for (bool traffic : {true, false}) {
    const char* what = traffic ? "with traffic" : "without traffic";
    gw.user.stop();
    std::atomic<bool> stop{false};
    std::atomic<int> unavailable{0};
    std::thread clients;
    if (traffic)
      clients = std::thread([&] {
        while (!stop) {
          unavailable += gw.get("/v1/health").status == 503;
          std::this_thread::sleep_for(10ms);
        }
      });
    // Long enough for several failed connection attempts, which lengthen the next wait.
    std::this_thread::sleep_for(3s);
    gw.user.restart();
    EXPECT_TRUE(answers_within(gw, 3s)) << what;
    stop = true;
    if (clients.joinable()) clients.join();
    if (traffic) {
      EXPECT_GT(unavailable, 0) << "the back end was away, yet no call failed";
    }
  }
}

}  // namespace
}  // namespace tarvex::testing
