#pragma once
// Checks that every resource module's routes share, run through the binary: which
// credentials reach the User service, what a list query sends, and how an unwritable record
// is answered.
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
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
                           const Headers& h = {kBearer}) {
    Headers all{kJson};
    all.insert(all.end(), h.begin(), h.end());
    return gw->request(method, target, all, body);
  }
  // A mark in the gateway's log, and the lines written since one.
  static size_t log_mark() { return gw->process->lines().size(); }
  static std::vector<std::string> log_since(size_t mark) {
    auto l = gw->process->lines();
    return {l.begin() + static_cast<long>(std::min(mark, l.size())), l.end()};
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

// The wire bytes of an `M` given in protobuf's text form, e.g. encoded<FindTeamsRequest>("filter { name: 'n' }").
template <class M>
std::string encoded(const std::string& text) {
  M m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m.SerializeAsString();
}

// A record that its JSON writer refuses, as the reply of Find<name>, as the second record of
// a Find<plural> list and as the created record of a POST to `path` with `post_body`: each is
// answered 500 with `text`, although the create call was made. Returns the create calls.
std::vector<RecordedCall> expect_unwritable(Gateway& gw, const std::string& name, const std::string& plural,
                                            const std::string& path, const google::protobuf::Message& bad,
                                            const std::string& post_body, const std::string& text);

}  // namespace tarvex::testing
