#include "support/resource_checks.hpp"

#include <gtest/gtest.h>

#include "json/codec.hpp"

namespace tarvex::testing {

std::string json_of(const google::protobuf::Message& m) {
  std::string out;
  EXPECT_FALSE(json::write(out, m));
  return out;
}

std::vector<RecordedCall> user_calls(const Gateway& gw) {
  std::vector<RecordedCall> out;
  for (auto& c : gw.user.calls())
    if (!c.method.ends_with("/Noop")) out.push_back(c);
  return out;
}

void expect_credentials(Gateway& gw, const std::vector<RouteCalls>& routes, const std::vector<std::string>& records,
                        const std::string& record) {
  struct Cred {
    std::optional<std::string> header;
    int refused;  // the answer of a route that forwards credentials; 0: it passes
    std::string text;
  };
  for (const Cred& cred : std::vector<Cred>{{std::nullopt, 401, "Authorization is required"},
                                            {"Bearer a.b", 0, ""},
                                            {"Basic dTpw", 0, ""},
                                            {"Token x", 500, "A bearer token or basic token is required"}}) {
    for (const RouteCalls& r : routes) {
      gw.user.clear();
      for (const std::string& m : records) gw.user.on(m, Reply::bytes(record));  // cleared with the next route
      Headers h;
      if (!r.body.empty()) h.push_back(kJson);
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
        EXPECT_EQ(calls[i].header("authorization"), r.plain ? std::nullopt : cred.header) << what;
      }
    }
  }
}

void expect_filter_bytes(Gateway& gw, const std::vector<FilterCase>& cases) {
  for (const FilterCase& c : cases) {
    gw.user.clear();
    auto r = gw.get(c.target, {kBearer});
    EXPECT_EQ(r.status, 200) << c.target;
    auto calls = user_calls(gw);
    ASSERT_EQ(calls.size(), 1u) << c.target;
    EXPECT_EQ(calls[0].request, c.bytes) << c.target;
  }
}

}  // namespace tarvex::testing
