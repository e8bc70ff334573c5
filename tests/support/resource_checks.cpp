/*
 * Shared gtest checks that drive one Gateway over HTTP and compare what its User fake recorded.
 * Each case clears the fake first, so user_calls() holds only that case's calls. EXPECT checks let
 * a failing case report and go on; ASSERT on a call count returns from the helper before calls are
 * indexed.
 */
#include "support/resource_checks.hpp"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "json/codec.hpp"
#include <memory>

namespace tarvex::testing {

std::string json_of(const google::protobuf::Message& m) {
  std::string out;
  // The write's result is expected to test false, and the text written is returned either way.
  EXPECT_FALSE(json::write(out, m));
  return out;
}

void expect_credentials(Gateway& gw, const std::vector<CredentialRoute>& routes,
                        const std::vector<CredentialCase>& creds) {
  for (const CredentialCase& cred : creds) {
    for (const CredentialRoute& r : routes) {
      gw.user.clear();
      std::vector<std::pair<std::string, std::string>> h;
      // A content type is sent only for routes that carry a body.
      if (!r.body.empty()) h.emplace_back("content-type", "application/json");
      if (cred.header) h.emplace_back("authorization", *cred.header);
      auto resp = gw.request(r.method, r.target, h, r.body);
      const std::string what = r.method + " " + r.target + " with " + cred.header.value_or("(none)");
      auto calls = gw.user_calls();
      // A plain route ignores the credential's refusal and takes the success path, where its calls
      // must carry no authorization.
      if (cred.refused && !r.plain) {
        EXPECT_EQ(resp.status, cred.refused) << what;
        if (!cred.text.empty()) {
          EXPECT_EQ(resp.body, cred.text) << what;
        }
        EXPECT_TRUE(calls.empty()) << what;
        continue;
      }
      EXPECT_EQ(resp.status, r.method == "DELETE" ? 204 : 200) << what << ": " << resp.body;
      // ASSERT returns from the whole helper on a count mismatch, so the loop below never indexes
      // past either vector.
      ASSERT_EQ(calls.size(), r.rpcs.size()) << what;
      for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].method, "/tarvex.user.v1.User/" + r.rpcs[i]) << what;
        // An authorizing route must forward the header exactly as sent, or none when the case had
        // no header (nullopt).
        EXPECT_EQ(calls[i].header("authorization"), r.plain ? std::nullopt : cred.header) << what;
      }
    }
  }
}

void expect_list_requests(Gateway& gw, const std::vector<ListRequestCase>& cases,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const ListRequestCase& c : cases) {
    gw.user.clear();
    auto r = gw.get(c.target, headers);
    EXPECT_EQ(r.status, 200) << c.target;
    auto calls = gw.user_calls();
    ASSERT_EQ(calls.size(), 1u) << c.target;
    // The request is compared as serialized bytes, so field order and defaults count.
    EXPECT_EQ(calls[0].request, c.bytes) << c.target;
  }
}

std::vector<RecordedCall> expect_unwritable(Gateway& gw, const std::string& name, const std::string& plural,
                                            const std::string& path, const google::protobuf::Message& bad,
                                            const std::string& post_body, const std::string& text) {
  namespace pb = google::protobuf;
  // The reply types are found by name in the generated pool: name "Team", plural "Teams" gives
  // FindTeamResponse, FindTeamsResponse and CreateTeamResponse in tarvex.user.v1.
  auto reply = [](const std::string& method) {
    const auto* d =
        pb::DescriptorPool::generated_pool()->FindMessageTypeByName("tarvex.user.v1." + method + "Response");
    EXPECT_NE(d, nullptr) << method;
    // A new message from the prototype, owned by the returned pointer.
    return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
  };
  // Each reply is taken to hold its record or records in field number 1.
  auto field1 = [](const pb::Message& m) { return m.GetDescriptor()->FindFieldByNumber(1); };
  auto one = reply("Find" + name), many = reply("Find" + plural), created = reply("Create" + name);
  one->GetReflection()->MutableMessage(one.get(), field1(*one))->CopyFrom(bad);
  created->GetReflection()->MutableMessage(created.get(), field1(*created))->CopyFrom(bad);
  many->GetReflection()->AddMessage(many.get(), field1(*many));  // a default record is written
  // The bad record comes second, so the list fails after one record was already written.
  many->GetReflection()->AddMessage(many.get(), field1(*many))->CopyFrom(bad);
  gw.user.clear();
  gw.user.on("Find" + name, Reply::message(*one));
  gw.user.on("Find" + plural, Reply::message(*many));
  gw.user.on("Create" + name, Reply::message(*created));
  // Fetch one (id "x"), list, and create; each must answer 500 as plain text with exactly `text`.
  for (auto r : {gw.get(path + "/x", {kBearer}), gw.get(path, {kBearer}),
                 gw.request("POST", path, {kBearer, kJson}, post_body)}) {
    EXPECT_EQ(r.status, 500) << text;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << text;
    EXPECT_EQ(r.body, text);
  }
  // The create calls are returned so the caller can see the record was created although the answer
  // was 500.
  return gw.user.calls("Create" + name);
}

}  // namespace tarvex::testing
