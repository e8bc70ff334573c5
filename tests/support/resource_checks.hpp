#pragma once
// Checks that every resource module's tests make the same way: the calls a request made,
// and which routes forward which credentials.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.hpp"
#include "support/gateway.hpp"

namespace tarvex::testing {

inline std::string json_of(const google::protobuf::Message& m) {
  std::string out;
  EXPECT_FALSE(json::write(out, m));
  return out;
}

// The wire bytes of an `M` given in protobuf's text form, e.g. wire<FindTeamsRequest>("filter { name: 'n' }").
template <class M>
std::string wire(const std::string& text) {
  M m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m)) << text;
  return m.SerializeAsString();
}

// The User calls since the last clear, without the health checks.
inline std::vector<RecordedCall> user_calls(const Gateway& gw) {
  std::vector<RecordedCall> out;
  for (auto& c : gw.user.calls())
    if (!c.method.ends_with("/Noop")) out.push_back(c);
  return out;
}

// A suite of resource tests over one gateway between fake back ends.
class ResourceSuite : public ::testing::Test {
 protected:
  using Headers = std::vector<std::pair<std::string, std::string>>;
  static inline const std::pair<std::string, std::string> kJson = {"content-type", "application/json"};
  static inline const std::pair<std::string, std::string> kBearer = {"authorization", "Bearer t"};
  // A reply whose field 1 is an empty record: any Find<X>, Create<X> or Update<X> reply.
  static inline const std::string kEmptyRecordReply{"\x0a\x00", 2};

  static void SetUpTestSuite() { gw = new Gateway(); }
  static void TearDownTestSuite() {
    delete gw;
    gw = nullptr;
  }
  void SetUp() override { gw->user.clear(); }
  static inline Gateway* gw = nullptr;

  static std::vector<RecordedCall> user_calls() { return testing::user_calls(*gw); }
  // A request with a JSON body; with the bearer credentials unless told otherwise.
  static HttpResponse send(const std::string& method, const std::string& target, const std::string& body,
                           Headers h = {kBearer}) {
    h.push_back(kJson);
    return gw->request(method, target, h, body);
  }
  struct ListCase {
    std::string target, bytes;
  };
  // Each GET is answered 200 after exactly one call, whose request is exactly `bytes`.
  static void expect_list_requests(const std::vector<ListCase>& cases) {
    for (const ListCase& c : cases) {
      gw->user.clear();
      auto r = gw->get(c.target, {kBearer});
      EXPECT_EQ(r.status, 200) << c.target;
      auto calls = user_calls();
      ASSERT_EQ(calls.size(), 1u) << c.target;
      EXPECT_EQ(calls[0].request, c.bytes) << c.target;
    }
  }
  static size_t log_mark() { return gw->process->lines().size(); }
  static std::vector<std::string> log_since(size_t mark) {
    auto l = gw->process->lines();
    return {l.begin() + static_cast<long>(std::min(mark, l.size())), l.end()};
  }
};

struct RouteCalls {
  std::string method, target, body;
  std::vector<std::string> rpcs;  // the calls made when the request passes, in order
  bool plain;                     // calls without credentials
};

struct Credential {
  std::optional<std::string> header;
  int refused;  // the answer of a route that forwards credentials; 0: it passes
  std::string text;
};

// Each route under each credential: a refused credential makes no call on a route that
// forwards credentials; otherwise every call is made, with exactly the caller's
// `authorization` or, on a plain route, none. `script` runs before each request.
inline void expect_credentials(Gateway& gw, const std::vector<RouteCalls>& routes, const std::vector<Credential>& creds,
                               const std::function<void()>& script) {
  for (const Credential& cred : creds) {
    for (const RouteCalls& r : routes) {
      gw.user.clear();
      script();
      std::vector<std::pair<std::string, std::string>> h;
      if (!r.body.empty()) h.emplace_back("content-type", "application/json");
      if (cred.header) h.emplace_back("authorization", *cred.header);
      auto resp = gw.request(r.method, r.target, h, r.body);
      const std::string what = r.method + " " + r.target + " with " + cred.header.value_or("(none)");
      auto calls = user_calls(gw);
      if (cred.refused && !r.plain) {
        EXPECT_EQ(resp.status, cred.refused) << what;
        EXPECT_EQ(resp.body, cred.text) << what;
        EXPECT_TRUE(calls.empty()) << what;
        continue;
      }
      EXPECT_EQ(resp.status, r.method == "DELETE" ? 204 : 200) << what << ": " << resp.body;
      ASSERT_EQ(calls.size(), r.rpcs.size()) << what;
      for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].method, "/tarvex.user.v1.User/" + r.rpcs[i]) << what;
        EXPECT_EQ(calls[i].header("authorization"), r.plain ? std::optional<std::string>() : cred.header) << what;
      }
    }
  }
}

// A record that its JSON writer refuses, as the reply of Find<name>, as the second of a
// Find<plural> list and as the created record: all three are the writer's 500 with `text`,
// although the create call was made: its calls are returned.
inline std::vector<RecordedCall> expect_unwritable(Gateway& gw, const std::string& name, const std::string& plural,
                                                  const std::string& path, const google::protobuf::Message& bad,
                                                  const std::string& post_body, const std::string& text) {
  namespace pb = google::protobuf;
  auto reply = [](const std::string& method) {
    const auto* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName("tarvex.user.v1." + method + "Response");
    EXPECT_NE(d, nullptr) << method;
    return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
  };
  auto one = reply("Find" + name), many = reply("Find" + plural), created = reply("Create" + name);
  auto field1 = [](pb::Message& m) { return m.GetDescriptor()->FindFieldByNumber(1); };
  one->GetReflection()->MutableMessage(one.get(), field1(*one))->CopyFrom(bad);
  created->GetReflection()->MutableMessage(created.get(), field1(*created))->CopyFrom(bad);
  many->GetReflection()->AddMessage(many.get(), field1(*many));  // a default record writes
  many->GetReflection()->AddMessage(many.get(), field1(*many))->CopyFrom(bad);
  gw.user.clear();
  gw.user.on("Find" + name, Reply::message(*one));
  gw.user.on("Find" + plural, Reply::message(*many));
  gw.user.on("Create" + name, Reply::message(*created));
  const std::vector<std::pair<std::string, std::string>> bearer = {{"authorization", "Bearer t"}};
  const std::vector<std::pair<std::string, std::string>> json = {bearer[0], {"content-type", "application/json"}};
  for (auto r : {gw.get(path + "/x", bearer), gw.get(path, bearer), gw.request("POST", path, json, post_body)}) {
    EXPECT_EQ(r.status, 500) << text;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << text;
    EXPECT_EQ(r.body, text);
  }
  return gw.user.calls("Create" + name);
}

// The credentials every matrix tries: none, both schemes, and two that authorize refuses.
inline const std::vector<Credential>& usual_credentials() {
  static const std::vector<Credential> creds = {
      {std::nullopt, 401, "Authorization is required"},
      {"Bearer a.b", 0, ""},
      {"Basic dTpw", 0, ""},
      {"Bearer", 500, "A bearer token or basic token is required"},
      {"Token x", 500, "A bearer token or basic token is required"},
  };
  return creds;
}

}  // namespace tarvex::testing
