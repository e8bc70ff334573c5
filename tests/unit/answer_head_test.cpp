// The connection writes the head of an answer itself: byte for byte what beast's
// serializer writes for the same answer.
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <sstream>

#include "http/connection.hpp"

namespace tarvex::testing {
namespace {

namespace bhttp = boost::beast::http;
using http::Response;

// The answer as beast writes it, with the fields the connection adds.
std::string with_beast(const Response& r, unsigned version, bool keep_alive, std::string_view date) {
  // The status number is cast straight to beast's enum, so an unregistered code such as 599 still
  // reaches beast's serializer as a number.
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), version};
  if (!r.reason.empty()) res.reason(r.reason);
  // insert rather than set keeps repeated names, with their order and spelling, as the Response
  // holds them.
  for (auto& [k, v] : r.headers) res.insert(k, v);
  // The date comes from the head the connection wrote, so the two texts can be compared without
  // depending on the clock.
  res.set(bhttp::field::date, date);
  res.set("x-content-type-options", "nosniff");
  res.keep_alive(keep_alive);
  // For answers without a body, prepare_payload is skipped, so beast adds no Content-Length of its
  // own.
  if (!r.no_body) {
    // When the Buffer `written` holds anything, it takes the place of the string body, just as the
    // body is chosen when the expected text is built in the test below.
    res.body() = r.written.empty() ? r.body : r.written.str();
    res.prepare_payload();
  }
  std::ostringstream out;
  out << res;
  return out.str();
}

// Each answer carries a label that names it in failure messages.
TEST(AnswerHead, AsBeastWritesIt) {
  std::vector<std::pair<const char*, Response>> answers;
  answers.emplace_back("json", Response::json(std::string(R"({"a":1})")));
  Buffer written;
  written.append(R"({"teams":[]})");
  answers.emplace_back("written json", Response::json(std::move(written)));
  answers.emplace_back("text", Response::text(400, "Json deserialize error: x"));
  answers.emplace_back("204", Response::empty(204));
  answers.emplace_back("304", Response::empty(304));
  answers.emplace_back("404", Response::empty(404));
  answers.emplace_back("empty 500", Response::empty(500));
  answers.emplace_back("unknown status", Response::text(599, "x"));
  {
    Response r = Response::text(402, "x");
    r.reason = "Payment Required Here";
    answers.emplace_back("own reason", std::move(r));
  }
  {
    Response r(302);
    r.header("location", " /v1/x?y \t");
    r.header("X-Empty", "");
    answers.emplace_back("blanks around values", std::move(r));
  }
  // Fields that beast merges with its own.
  for (const char* name : {"Date", "connection", "Content-Length", "transfer-encoding", "X-Content-Type-Options"}) {
    Response r = Response::text(200, "t");
    // Only transfer-encoding gets "gzip, chunked"; every other name gets "close", which lets the
    // test see how each is merged with the field beast would set.
    r.header(name, name == std::string_view("transfer-encoding") ? "gzip, chunked" : "close");
    answers.emplace_back(name, std::move(r));
  }
  // Each answer is checked in all four combinations of HTTP/1.0 or 1.1 with keep-alive on or off.
  for (const auto& [name, r] : answers) {
    for (unsigned version : {10u, 11u}) {
      for (bool keep_alive : {true, false}) {
        const std::string head = http::answer_head(r, version, keep_alive);
        // "\r\nDate: " is 8 characters, so the date value starts at at + 8 and runs to the next
        // CRLF.
        const auto at = head.find("\r\nDate: ");
        ASSERT_NE(at, std::string::npos) << name;
        const std::string date = head.substr(at + 8, head.find("\r\n", at + 8) - at - 8);
        // answer_head writes only the head, so the body is appended here by the same rule
        // with_beast uses.
        const std::string body = r.no_body ? "" : r.written.empty() ? r.body : r.written.str();
        EXPECT_EQ(head + body, with_beast(r, version, keep_alive, date))
            << name << " HTTP/" << version / 10 << "." << version % 10 << (keep_alive ? " keep-alive" : " close");
      }
    }
  }
}

// A 204 answer that was given a body must be refused with invalid_argument rather than written.
TEST(AnswerHead, NoBodyWithTheStatusesThatHaveNone) {
  Response r(204);
  r.body = "x";
  EXPECT_THROW(http::answer_head(r, 11, true), std::invalid_argument);
}

}  // namespace
}  // namespace tarvex::testing
