#pragma once
// Checks that every resource module's routes share, run through the binary: which
// credentials reach the User service, and what a list query sends.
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
