#pragma once
// The one implementation of the five resource handlers. A resource module declares only
// what differs: its names, which handlers send no credentials, its filter keys and the
// request flags some calls carry. Messages are found by name from the service's standard
// shapes (Find<X>Request, Find<Xs>Response, ...), whose record, list, filter and id all
// sit at field 1.
#include <google/protobuf/message.h>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "base/status_error.hpp"
#include "http/router.hpp"
#include "json/tokenizer.hpp"
#include "pattern/app_state.hpp"

namespace tarvex::resource {

enum Op : unsigned { GetMany = 1, GetSingle = 2, Delete = 4, Post = 8, Put = 16 };

// How a filter field is filled from its query value.
enum class Kind {
  Text,  // the value as it is
  List,  // cut at every ",", empty pieces kept
  Bool,  // true for exactly "true"
  Enum,  // prefix + value names the enumeration value; unknown names give its zero value
  EnumOrUnset,  // as Enum, but a value that names nothing leaves the field unset
};

struct Filter {
  std::string_view key;    // "filter[ownerUser]"
  std::string_view field;  // "owner_user"
  Kind kind = Kind::Text;
  std::string_view prefix = {};  // Enum: "IT_"
};

// A bool field set on the request of one handler, e.g. `include_related` of Find<X>; on post
// and put, of the Validate request (`is_update`).
struct Flag {
  Op op;
  int field;
  bool value = true;
};

struct Resource {
  std::string_view target;  // log target, "tarvex_rest_server_new::v1::teams"
  std::string_view name;    // "Team": FindTeam, CreateTeam, ...
  std::string_view plural;  // "Teams": FindTeams
  std::string_view single_key;  // "team"
  std::string_view list_key;    // "teams"
  std::string_view envelope;    // "JsonTeam", as body refusals name it
  unsigned plain = 0;           // the handlers that call without credentials
  std::span<const Filter> filters = {};
  bool send_filter = true;      // the list request carries its (possibly empty) filter
  std::span<const Flag> flags = {};
  // The write handlers on which `x-tarvex-validate-only: true` stops after a clean validation.
  unsigned validate_only = 0;
  // For a post/put body that is not the single envelope: reads it into the record and any
  // further field of the Create/Update request (whose record field is set afterwards).
  std::optional<json::Error> (*read_body)(std::string_view body, google::protobuf::Message& record,
                                          google::protobuf::Message& request) = nullptr;

  struct Messages;
  const Messages& messages() const;  // resolved once, on first use
  mutable std::once_flag resolved;
  mutable const Messages* cache = nullptr;  // lives as long as the process
};

boost::asio::awaitable<http::Response> get_many(const Resource& r, http::Context& c);
boost::asio::awaitable<http::Response> get_single(const Resource& r, http::Context& c);
boost::asio::awaitable<http::Response> delete_(const Resource& r, http::Context& c);
boost::asio::awaitable<http::Response> post(const Resource& r, http::Context& c);
boost::asio::awaitable<http::Response> put(const Resource& r, http::Context& c);

// The lookup of get_single without its answer or entry line, for a handler that goes on
// from the record: the client, the Find call, and the missing-record failure.
boost::asio::awaitable<Expected<std::unique_ptr<google::protobuf::Message>>> find_single(const Resource& r,
                                                                                        http::Context& c);

// Fills `filter` from the request's query string by the resource's filter table.
void parse_filter(const Resource& r, const http::Request& req, google::protobuf::Message& filter);

// A reply that lacks the record a handler answers with: one failure for every resource.
StatusError missing_record();

}  // namespace tarvex::resource

// The five handlers of a module, as the route table names them.
#define TARVEX_RESOURCE_HANDLERS(R)                                                                          \
  inline boost::asio::awaitable<::tarvex::http::Response> get_many(::tarvex::http::Context& c) {            \
    return ::tarvex::resource::get_many(R, c);                                                               \
  }                                                                                                          \
  inline boost::asio::awaitable<::tarvex::http::Response> get_single(::tarvex::http::Context& c) {          \
    return ::tarvex::resource::get_single(R, c);                                                             \
  }                                                                                                          \
  inline boost::asio::awaitable<::tarvex::http::Response> delete_(::tarvex::http::Context& c) {             \
    return ::tarvex::resource::delete_(R, c);                                                                \
  }                                                                                                          \
  inline boost::asio::awaitable<::tarvex::http::Response> post(::tarvex::http::Context& c) {                \
    return ::tarvex::resource::post(R, c);                                                                   \
  }                                                                                                          \
  inline boost::asio::awaitable<::tarvex::http::Response> put(::tarvex::http::Context& c) {                 \
    return ::tarvex::resource::put(R, c);                                                                    \
  }
