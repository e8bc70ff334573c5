#pragma once
// One gateway between fake back ends for a whole test suite, its script and records
// cleared before each test.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/gateway.hpp"

namespace tarvex::testing {

// A route of the credential matrix: the User calls it makes, in order, and whether it calls
// without credentials.
struct CredentialRoute {
  std::string method, target, body;
  std::vector<std::string> rpcs;
  bool plain = false;
};

class GatewaySuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gw = new Gateway(); }
  static void TearDownTestSuite() {
    delete gw;
    gw = nullptr;
  }
  void SetUp() override { gw->user.clear(); }

  // The User calls a request made, without the start-up Noop.
  static std::vector<RecordedCall> user_calls() {
    std::vector<RecordedCall> out;
    for (auto& c : gw->user.calls())
      if (!c.method.ends_with("/Noop")) out.push_back(c);
    return out;
  }
  // The log lines written since `mark` (a count of lines).
  static std::vector<std::string> log_since(size_t mark) {
    auto l = gw->process->lines();
    return {l.begin() + static_cast<long>(std::min(mark, l.size())), l.end()};
  }

  // Sends every route without an authorization header, with a bearer token, with basic
  // credentials and with an unusable header. A route that forwards credentials is refused
  // (401, 500) before any call, or passes them unchanged with each of its calls; a plain route
  // sends none. `script` sets the fake's answers before each request.
  static void check_credentials(const std::vector<CredentialRoute>& routes, const std::function<void()>& script) {
    using Opt = std::optional<std::string>;
    struct Cred {
      Opt header;
      int refused;  // the answer of a route that forwards credentials; 0: it passes
    };
    for (const Cred& cred : std::vector<Cred>{{std::nullopt, 401}, {"Bearer a.b", 0}, {"Basic dTpw", 0}, {"Token x", 500}}) {
      for (const CredentialRoute& r : routes) {
        gw->user.clear();
        script();
        std::vector<std::pair<std::string, std::string>> h;
        if (!r.body.empty()) h.emplace_back("content-type", "application/json");
        if (cred.header) h.emplace_back("authorization", *cred.header);
        auto resp = gw->request(r.method, r.target, h, r.body);
        const std::string what = r.method + " " + r.target + " with " + cred.header.value_or("(none)");
        auto calls = user_calls();
        if (cred.refused && !r.plain) {
          EXPECT_EQ(resp.status, cred.refused) << what;
          EXPECT_TRUE(calls.empty()) << what;
          continue;
        }
        EXPECT_EQ(resp.status, r.method == "DELETE" ? 204 : 200) << what << ": " << resp.body;
        ASSERT_EQ(calls.size(), r.rpcs.size()) << what;
        for (size_t i = 0; i < calls.size(); ++i) {
          EXPECT_EQ(calls[i].method, "/tarvex.user.v1.User/" + r.rpcs[i]) << what;
          EXPECT_EQ(calls[i].header("authorization"), r.plain ? Opt() : cred.header) << what;
        }
      }
    }
  }

  static inline Gateway* gw = nullptr;
};

}  // namespace tarvex::testing
