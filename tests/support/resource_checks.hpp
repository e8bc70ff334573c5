#pragma once
// Checks that every resource module's routes share, run through the binary: which
// credentials reach the User service, and what a list query sends.
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/gateway.hpp"

namespace tarvex::testing {

inline const std::pair<std::string, std::string> kJson = {"content-type", "application/json"};
inline const std::pair<std::string, std::string> kBearer = {"authorization", "Bearer t"};
// A reply whose field 1 is an empty record: what Find<X>, Create<X> and Update<X> may answer.
inline const std::string kEmptyRecordReply("\x0a\x00", 2);

using Headers = std::vector<std::pair<std::string, std::string>>;

// The gateway's own JSON of a message, as an answer carries it.
std::string json_of(const google::protobuf::Message& m);

// A suite on one gateway between fakes, started once; the User fake's calls and queued
// replies are cleared before each test.
class GatewaySuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gw = new Gateway(); }
  static void TearDownTestSuite() {
    delete gw;
    gw = nullptr;
  }
  void SetUp() override { gw->user.clear(); }
  static std::vector<RecordedCall> user_calls() { return gw->user_calls(); }
  // A request with a JSON body, signed in unless told otherwise.
  static HttpResponse send(const std::string& method, const std::string& target, const std::string& body,
                           Headers h = {kBearer}) {
    h.push_back(kJson);
    return gw->request(method, target, h, body);
  }
  static inline Gateway* gw = nullptr;
};

struct CredentialRoute {
  std::string method, target, body;
  std::vector<std::string> rpcs;  // the User methods it calls, in order
  bool plain = false;             // calls without the caller's credentials
};
struct CredentialCase {
  std::optional<std::string> header;  // the request's authorization header
  int refused = 0;                    // the answer of a route that authorizes; 0: it passes
  std::string text = {};              // that answer's body; empty: not checked
};
// Each route with each header: a route that authorizes refuses a bad header without a call;
// otherwise it answers 200 (204 for DELETE) after exactly its calls, each carrying the header
// as it came, or none on a plain route. The caller scripts replies that hold a record.
void expect_credentials(Gateway& gw, const std::vector<CredentialRoute>& routes,
                        const std::vector<CredentialCase>& creds);

struct ListRequestCase {
  std::string target, bytes;
};
// Each GET of a case's target answers 200 after exactly one User call, whose request is the
// case's bytes.
void expect_list_requests(Gateway& gw, const std::vector<ListRequestCase>& cases,
                          const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace tarvex::testing
