#pragma once
// A blocking HTTP/1.1 client over a real socket that sends exact bytes and reads one
// response at a time, so tests see the status, every header and the body as sent.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/slowdown.hpp"

namespace tarvex::testing {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;

  std::optional<std::string> header(const std::string& name) const;
  bool has(const std::string& name) const { return header(name).has_value(); }
};

class HttpClient {
 public:
  explicit HttpClient(int port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  void send_raw(const std::string& bytes);
  // nullopt when the server closed the connection or nothing came within the timeout.
  std::optional<HttpResponse> read_response(std::chrono::milliseconds timeout = scaled(std::chrono::seconds(10)));
  // Whether the server closed the connection (read gives end of stream) within the timeout.
  bool closed(std::chrono::milliseconds timeout = scaled(std::chrono::seconds(3)));

  HttpResponse request(const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const std::string& body = "", bool with_length = true);
  HttpResponse get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return request("GET", target, headers);
  }

  int fd() const { return fd_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
};

// `data` as one chunk of the chunked transfer coding.
std::string chunk_of(const std::string& data);

// One request on a fresh connection.
HttpResponse http_request(int port, const std::string& method, const std::string& target,
                          const std::vector<std::pair<std::string, std::string>>& headers = {},
                          const std::string& body = "");

}  // namespace tarvex::testing
