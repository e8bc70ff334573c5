#pragma once
// What the resource modules' tests share: the calls the gateway made to the User fake, and
// the two tables every resource is checked by, credentials per route and filter bytes per
// query.
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/gateway.hpp"

namespace tarvex::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;
inline const std::pair<std::string, std::string> kJson = {"content-type", "application/json"};
inline const std::pair<std::string, std::string> kBearer = {"authorization", "Bearer t"};
// A reply whose field 1 is an empty record: a Find<X>, Create<X> or Update<X> reply.
inline const std::string kEmptyRecordReply("\x0a\x00", 2);

// The gateway's own JSON of a message, as an answer carries it.
std::string json_of(const google::protobuf::Message& m);

// The User calls made, health checks left out.
std::vector<RecordedCall> user_calls(const Gateway& gw);

// A suite on one gateway between fakes, started once; the User fake is cleared before each test.
class GatewaySuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gw = new Gateway(); }
  static void TearDownTestSuite() {
    delete gw;
    gw = nullptr;
  }
  void SetUp() override { gw->user.clear(); }
  static std::vector<RecordedCall> user_calls() { return testing::user_calls(*gw); }
  // The gateway's log lines written after `mark`, a count of lines taken before.
  static size_t log_mark() { return gw->process->lines().size(); }
  static std::vector<std::string> log_since(size_t mark) {
    auto l = gw->process->lines();
    return {l.begin() + static_cast<long>(std::min(mark, l.size())), l.end()};
  }
  static inline Gateway* gw = nullptr;
};

struct RouteCalls {
  std::string method, target, body;
  std::vector<std::string> rpcs;  // the User calls of a 2xx answer, in order
  bool plain = false;             // calls without credentials
};
// Each route without credentials, with bearer and basic ones and with an unknown scheme: a
// refused request makes no call; otherwise the route answers 2xx through exactly its calls,
// each carrying the caller's credentials (a plain route none). `records`: the methods that
// are answered with `record`, so that every route can answer 2xx.
void expect_credentials(Gateway& gw, const std::vector<RouteCalls>& routes, const std::vector<std::string>& records,
                        const std::string& record = kEmptyRecordReply);

struct FilterCase {
  std::string target, bytes;  // a GET and the exact list request it sends
};
void expect_filter_bytes(Gateway& gw, const std::vector<FilterCase>& cases);

}  // namespace tarvex::testing
