// Both back-end services must declare exactly the methods the gateway calls,
// each with its request and reply type and its kind: a method under another
// name or type would be called on a path the service does not serve.
#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>

#include <map>
#include <string>
#include <vector>

#include "tarvex/store/v1/store.pb.h"
#include "tarvex/user/v1/user.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::ServiceDescriptor;

// One method's expected request and reply as fully qualified message names, plus whether the
// server streams its replies. Client streaming has no field because every method is checked to
// have none.
struct Expected {
  std::string request;
  std::string reply;
  bool server_streaming;
};

// Resources with the operations each has: F = Find<X>, L = the list method,
// C = Create<X>, U = Update<X>, D = Delete<X>, V = Validate<X>.
struct Resource {
  // Bare record name. The Find, Create, Update, Delete and Validate method names are built by
  // prefixing it.
  const char* record;
  // Given whole because plural forms are irregular, such as FindChasses and FindFacilities. It is
  // nullptr only where ops has no L, because an L passes it on as a std::string.
  const char* list_method;
  // NUL-terminated string of operation letters, each yielding one method. Any other letter is
  // reported as a failure while the table is built.
  const char* ops;
};

// 142 user methods come from this table. The 20 resources with all six letters give 120, plus
// Account 4, Invite, ApiKey and SshKey 5 each, FileInfo 1 and Endpoint 2.
const Resource kResources[] = {
    {"Account", "FindAccounts", "FLCV"},
    {"LinkedAccount", "FindLinkedAccounts", "FLCUDV"},
    {"Team", "FindTeams", "FLCUDV"},
    {"Invite", "FindInvites", "FLCDV"},
    {"FileInfo", nullptr, "F"},
    {"Role", "FindRoles", "FLCUDV"},
    {"ApiKey", "FindApiKeys", "FLCDV"},
    {"SshKey", "FindSshKeys", "FLCDV"},
    {"Tag", "FindTags", "FLCUDV"},
    {"Application", "FindApplications", "FLCUDV"},
    {"Template", "FindTemplates", "FLCUDV"},
    {"FileGroup", "FindFileGroups", "FLCUDV"},
    {"Device", "FindDevices", "FLCUDV"},
    {"DeviceType", "FindDeviceTypes", "FLCUDV"},
    {"Endpoint", "FindEndpoints", "FL"},
    {"Hat", "FindHats", "FLCUDV"},
    {"HatType", "FindHatTypes", "FLCUDV"},
    {"Chassis", "FindChasses", "FLCUDV"},
    {"ChassisType", "FindChassisTypes", "FLCUDV"},
    {"Facility", "FindFacilities", "FLCUDV"},
    {"Service", "FindServices", "FLCUDV"},
    {"ServiceInstance", "FindServiceInstances", "FLCUDV"},
    {"Plan", "FindPlans", "FLCUDV"},
    {"Lambda", "FindLambdas", "FLCUDV"},
    {"LambdaTriggerType", "FindLambdaTriggerTypes", "FLCUDV"},
    {"DataSource", "FindDataSources", "FLCUDV"},
};

// User methods that follow no resource pattern. Their request and reply names still follow the
// name-plus-Request/Response rule that add applies.
struct Other {
  const char* method;
  bool server_streaming;
};

// Eleven entries, so the user table totals 142 + 11 = 153. Only the six Stream methods are
// server-streaming.
const Other kOtherUserMethods[] = {
    {"Noop", false},
    {"AfterConfirmEmail", false},
    {"AfterAcceptInvite", false},
    {"AfterStripeCheckout", false},
    {"DeviceTunnelCollectMetrics", false},
    {"StreamDownloadedFile", true},
    {"StreamAccountMetrics", true},
    {"StreamTeamMetrics", true},
    {"StreamDeviceMetrics", true},
    {"StreamChassisMetrics", true},
    {"StreamFacilityMetrics", true},
};

// Store methods carry explicit message names, so an entry could name types other than its own
// method name. Here every entry follows the same rule anyway.
struct StoreMethod {
  const char* method;
  const char* request;
  const char* reply;
};

const StoreMethod kStoreMethods[] = {
    {"Noop", "NoopRequest", "NoopResponse"},
    {"FindAccount", "FindAccountRequest", "FindAccountResponse"},
    {"FindAccounts", "FindAccountsRequest", "FindAccountsResponse"},
    {"CreateAccount", "CreateAccountRequest", "CreateAccountResponse"},
    {"UpdateAccount", "UpdateAccountRequest", "UpdateAccountResponse"},
    {"DeleteAccount", "DeleteAccountRequest", "DeleteAccountResponse"},
    {"CreateLinkedAccount", "CreateLinkedAccountRequest", "CreateLinkedAccountResponse"},
    {"FindLinkedAccounts", "FindLinkedAccountsRequest", "FindLinkedAccountsResponse"},
    {"UpdateLinkedAccount", "UpdateLinkedAccountRequest", "UpdateLinkedAccountResponse"},
    {"CreateTokens", "CreateTokensRequest", "CreateTokensResponse"},
    {"TrackActiveAccount", "TrackActiveAccountRequest", "TrackActiveAccountResponse"},
};

// Builds the user service's expected map, keyed by bare method name. Requests and replies get the
// package prefix so they compare directly with descriptor full names. Duplicates and bad letters
// record gtest failures, but the map is still returned.
std::map<std::string, Expected> ExpectedUserMethods() {
  const std::string pkg = "tarvex.user.v1.";
  std::map<std::string, Expected> out;
  // emplace never overwrites. A name produced twice, such as an Other entry that repeats a
  // generated Find, keeps its first entry and is flagged here.
  auto add = [&](const std::string& name, bool streaming) {
    EXPECT_TRUE(out.emplace(name, Expected{pkg + name + "Request", pkg + name + "Response", streaming}).second)
        << "listed twice: " << name;
  };
  for (const auto& r : kResources) {
    // Walks the letters up to the terminating NUL. An empty ops string would add nothing for that
    // record.
    for (const char* op = r.ops; *op; ++op) {
      switch (*op) {
        case 'F': add(std::string("Find") + r.record, false); break;
        case 'L': add(r.list_method, false); break;
        case 'C': add(std::string("Create") + r.record, false); break;
        case 'U': add(std::string("Update") + r.record, false); break;
        case 'D': add(std::string("Delete") + r.record, false); break;
        case 'V': add(std::string("Validate") + r.record, false); break;
        default: ADD_FAILURE() << "bad operation letter " << *op;
      }
    }
  }
  // Extra methods take the same Request/Response naming and only differ in their streaming flag.
  for (const auto& o : kOtherUserMethods) add(o.method, o.server_streaming);
  return out;
}

// Checks both directions. Every declared method must be in expected with matching types and
// streaming, and every expected name must have been seen. Lookup uses the bare name, so the table
// never repeats the package.
void ExpectServiceMatches(const ServiceDescriptor& service, const std::map<std::string, Expected>& expected) {
  std::map<std::string, bool> seen;
  for (int i = 0; i < service.method_count(); ++i) {
    const auto* m = service.method(i);
    // Labels every failure within this iteration with the method's full name.
    SCOPED_TRACE(m->full_name());
    auto it = expected.find(m->name());
    if (it == expected.end()) {
      ADD_FAILURE() << "method not in the table";
      // Skips the type checks, which would otherwise dereference end(). The method is not marked
      // seen.
      continue;
    }
    seen[m->name()] = true;
    EXPECT_EQ(m->input_type()->full_name(), it->second.request);
    EXPECT_EQ(m->output_type()->full_name(), it->second.reply);
    // No method in either service may stream from the client. The tables have no way to ask for
    // it.
    EXPECT_FALSE(m->client_streaming());
    EXPECT_EQ(m->server_streaming(), it->second.server_streaming);
  }
  // A name left out of seen means the service lacks a method the gateway expects to call.
  for (const auto& [name, _] : expected) {
    EXPECT_TRUE(seen.count(name)) << "missing method " << service.full_name() << "." << name;
  }
}

TEST(Services, UserServiceHasExactlyTheTabledMethods) {
  // Referencing the file's descriptor table keeps its object in the link, so
  // the service is registered with the generated pool.
  ASSERT_NE(&descriptor_table_tarvex_2fuser_2fv1_2fuser_2eproto, nullptr);
  const auto* service = DescriptorPool::generated_pool()->FindServiceByName("tarvex.user.v1.User");
  ASSERT_NE(service, nullptr);
  auto expected = ExpectedUserMethods();
  // Guards the table itself, which must give 142 generated plus 11 other methods. A wrong letter
  // or a dropped resource changes the count even if the service changed the same way.
  EXPECT_EQ(expected.size(), 153u) << "the table itself is off";
  ExpectServiceMatches(*service, expected);
}

TEST(Services, StoreServiceHasExactlyTheTabledMethods) {
  // Same link-keeping reference as in the user test, here for the store's file.
  ASSERT_NE(&descriptor_table_tarvex_2fstore_2fv1_2fstore_2eproto, nullptr);
  const auto* service = DescriptorPool::generated_pool()->FindServiceByName("tarvex.store.v1.Store");
  ASSERT_NE(service, nullptr);
  std::map<std::string, Expected> expected;
  // Plain emplace without the duplicate check used for the user map. A repeated store entry would
  // keep its first version with no failure.
  for (const auto& m : kStoreMethods) {
    expected.emplace(m.method, Expected{std::string("tarvex.store.v1.") + m.request,
                                        std::string("tarvex.store.v1.") + m.reply, false});
  }
  // Every store entry is unary, so server_streaming is false throughout.
  ExpectServiceMatches(*service, expected);
}

}  // namespace
