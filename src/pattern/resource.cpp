/*
 * Turns a Resource table into the five REST handlers by calling the user service's standard RPCs
 * through protobuf reflection. `messages()` resolves each call's request and reply prototypes by
 * name once; each handler then picks a client with or without credentials, builds a request from a
 * prototype, fills field 1 and the resource's flags, and calls. Reads use `call_raw` and are
 * written to JSON straight from the reply bytes by `single_answer` or `list_answer`. Writes read
 * the body into a record, run Validate, and only then call Create or Update. A failure at any step
 * becomes an `error_answer` response.
 */
#include "pattern/resource.hpp"

#include <google/protobuf/descriptor.h>

#include "backend/wire.hpp"
#include "json/codec.hpp"
#include "json/envelope.hpp"
#include "log/log.hpp"
#include "pattern/authorize.hpp"
#include "pattern/jsonapi_error.hpp"
#include "pattern/query.hpp"
#include "pattern/status_answer.hpp"
#include "tarvex/user/v1/common.pb.h"

namespace tarvex::resource {

namespace pb = google::protobuf;
namespace asio = boost::asio;

// The resolved prototypes of one resource, built once by `messages()` and never freed.
struct Resource::Messages {
  struct Call {
    std::string method;
    const pb::Message* request = nullptr;
    const pb::Message* reply = nullptr;
    const pb::Descriptor* answered = nullptr;  // the record or list element at field 1 of the reply
  };
  // A Call whose names are not in the generated pool keeps null prototypes.
  Call find, find_many, create, update, del, validate;
  // The record type's prototype, taken from field 1 of the Create request; null when there is no
  // Create request.
  const pb::Message* record = nullptr;
};

namespace {

// Null when the generated pool holds no message of that full name, so only types linked into the
// binary resolve.
const pb::Message* prototype(const std::string& full_name) {
  const auto* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
  return d ? pb::MessageFactory::generated_factory()->GetPrototype(d) : nullptr;
}

// "FindTeam" looks up tarvex.user.v1.FindTeamRequest and tarvex.user.v1.FindTeamResponse;
// `answered` stays null unless field 1 of the reply is a message. `method` keeps the bare RPC name
// the client calls.
Resource::Messages::Call resolve(std::string method) {
  Resource::Messages::Call c;
  c.request = prototype("tarvex.user.v1." + method + "Request");
  c.reply = prototype("tarvex.user.v1." + method + "Response");
  if (c.reply) {
    const auto* f = c.reply->GetDescriptor()->FindFieldByNumber(1);
    if (f && f->type() == pb::FieldDescriptor::TYPE_MESSAGE) c.answered = f->message_type();
  }
  c.method = std::move(method);
  return c;
}

// The prototype is dereferenced, so the call it belongs to must have resolved.
std::unique_ptr<pb::Message> make(const pb::Message* prototype) { return std::unique_ptr<pb::Message>(prototype->New()); }

// Field 1 of the standard shapes: the id, the filter, the record or the list.
const pb::FieldDescriptor* first(const pb::Message& m) { return m.GetDescriptor()->FindFieldByNumber(1); }

// Each flag of this op is written as a bool at its field number; a number the request lacks is
// skipped.
void set_flags(const Resource& r, Op op, pb::Message& req) {
  for (const Flag& f : r.flags) {
    if (f.op != op) continue;
    if (const auto* fd = req.GetDescriptor()->FindFieldByNumber(f.field)) req.GetReflection()->SetBool(&req, fd, f.value);
  }
}

// `plain` is a bitmask of Op: with plain = GetMany|GetSingle (3) and op GetSingle (2), 3 & 2 = 2,
// so no credentials are read. Otherwise an authorization failure is handed back as it came.
Expected<backend::Client> client_for(const Resource& r, Op op, const http::Context& c) {
  if (r.plain & op) return authorize::plain_user_client(c.state);
  auto creds = authorize::authorize(c.req);
  if (!creds) return std::move(creds.error());
  return authorize::user_client(c.state, std::move(*creds));
}

// The replies that are only answered are written from their bytes: a record is never
// parsed, and a reply the writer cannot walk as it came is made canonical first.

// {"key":record} from the record at field 1 of the reply, or the failure for a reply that
// lacks it.
http::Response single_answer(const Resource& r, const Resource::Messages::Call& call, backend::RawReply& reply) {
  // The bytes are walked by field number, so they must be canonical first; only the first value of
  // field 1 is used, and a reply without one gives the INTERNAL failure, a 500.
  if (auto err = backend::make_canonical(reply, *call.reply)) return error_answer(*err);
  size_t at = 0;
  std::string_view record;
  if (!backend::next_value(reply.bytes(), 1, at, record)) return error_answer(missing_record());
  Buffer body;
  body.push_back('{');
  json::write_string(body, r.single_key);
  body.push_back(':');
  // A record the writer cannot turn into JSON drops the partly written body and answers with the
  // serialize error.
  if (auto err = json::write(body, record, call.answered, reply.bytes())) return http::Response::serialize_error(*err);
  body.push_back('}');
  return http::Response::json(std::move(body));
}

// {"keys":[record,...]} from the list at field 1 of the reply.
http::Response list_answer(const Resource& r, const Resource::Messages::Call& call, backend::RawReply& reply) {
  if (auto err = backend::make_canonical(reply, *call.reply)) return error_answer(*err);
  Buffer body;
  // Twice the reply size plus 64 is only a capacity guess; the buffer still grows if the JSON is
  // longer.
  body.reserve(reply.bytes().size() * 2 + 64);
  body.push_back('{');
  json::write_string(body, r.list_key);
  body.append(":[");
  size_t at = 0;
  std::string_view record;
  // `more` is false on the first pass and true after each record, so a comma goes only before the
  // second and later records; a reply with no records gives {"keys":[]}.
  for (bool more = false; backend::next_value(reply.bytes(), 1, at, record); more = true) {
    if (more) body.push_back(',');
    if (auto err = json::write(body, record, call.answered, reply.bytes())) return http::Response::serialize_error(*err);
  }
  body.append("]}");
  return http::Response::json(std::move(body));
}

// Order: body, entry line, client, Validate, the validate-only stop, then Create or Update; every
// step can end the request with its own answer.
asio::awaitable<http::Response> write(const Resource& r, http::Context& c, Op op) {
  const auto& m = r.messages();
  // Post takes the Create call and every other op the Update call.
  const auto& call = op == Post ? m.create : m.update;
  // The body is refused before anything else happens: no entry line, no call.
  auto record = make(m.record);
  auto req = make(call.request);
  // `read_body` serves modules whose body is not the single envelope and may fill further fields
  // of the Create/Update request as well.
  auto refused = r.read_body ? r.read_body(c.req.body, *record, *req)
                             : json::read_envelope(c.req.body, json::Envelope{r.single_key, r.envelope}, *record);
  if (refused) co_return http::Response::deserialize_error(json::format_error(*refused));
  log::entry(r.target, op == Post ? "post" : "put");
  auto client = client_for(r, op, c);
  if (!client) co_return error_answer(client.error());

  {
    auto validate = make(m.validate.request);
    // Validate gets a copy of the record at its field 1, because the record itself is later moved
    // into the Create/Update request.
    validate->GetReflection()->MutableMessage(validate.get(), first(*validate))->CopyFrom(*record);
    set_flags(r, op, *validate);
    auto verdict = make(m.validate.reply);
    if (auto err = co_await client->call(m.validate.method, *validate, *verdict)) co_return error_answer(*err);
    const auto* errors = first(*verdict);
    const auto* refl = verdict->GetReflection();
    // Any error object in the verdict's field 1 ends the request: all n are copied into one
    // ErrorObjects document and sent. Zero errors goes on.
    if (int n = refl->FieldSize(*verdict, errors); n > 0) {
      tarvex::user::v1::ErrorObjects doc;
      for (int i = 0; i < n; ++i)
        doc.add_error_object()->CopyFrom(refl->GetRepeatedMessage(*verdict, errors, i));
      co_return v1::jsonapi_error::send_errors(doc);
    }
  }
  // Only the first value counts, and only the exact lower-case word.
  if ((r.validate_only & op) && c.req.header("x-tarvex-validate-only") == "true") co_return http::Response::empty(204);
  // The request takes ownership of the record; `release` keeps the unique_ptr from deleting it a
  // second time.
  req->GetReflection()->SetAllocatedMessage(req.get(), record.release(), first(*req));
  // The reply type is passed so `single_answer` can make the raw bytes canonical against it.
  auto reply = co_await client->call_raw(call.method, *req, call.reply->GetDescriptor());
  if (!reply) co_return error_answer(reply.error());
  co_return single_answer(r, call, *reply);
}

}  // namespace

// `call_once` makes concurrent first callers wait until one has resolved. With name "Team" and
// plural "Teams" the calls are FindTeam, FindTeams, CreateTeam, UpdateTeam, DeleteTeam and
// ValidateTeam.
const Resource::Messages& Resource::messages() const {
  std::call_once(resolved, [this] {
    auto m = std::make_unique<Messages>();
    std::string x(name), xs(plural);
    m->find = resolve("Find" + x);
    m->find_many = resolve("Find" + xs);
    m->create = resolve("Create" + x);
    m->update = resolve("Update" + x);
    m->del = resolve("Delete" + x);
    m->validate = resolve("Validate" + x);
    // Field 1 of the Create request is dereferenced, so it must exist and be a message field.
    if (m->create.request) m->record = pb::MessageFactory::generated_factory()->GetPrototype(first(*m->create.request)->message_type());
    // The Messages are released into `cache` and never freed, so the reference returned stays
    // valid for the process.
    cache = m.release();
  });
  return *cache;
}

// INTERNAL maps to 500 through the status table.
StatusError missing_record() { return StatusError(grpc::StatusCode::INTERNAL, "Missing record in response."); }

// With no filters the message stays untouched and the query is not parsed. Without a query every
// `get` misses.
void parse_filter(const Resource& r, const http::Request& req, pb::Message& filter) {
  if (r.filters.empty()) return;
  query::Query q(req.has_query ? req.query : std::string_view{});
  const auto* d = filter.GetDescriptor();
  const auto* refl = filter.GetReflection();
  for (const Filter& f : r.filters) {
    // An absent key leaves its field unset; for a repeated key only its first pair counts.
    auto value = q.get(f.key);
    if (!value) continue;
    // A field name the filter message lacks is skipped without error.
    const auto* fd = d->FindFieldByName(std::string(f.field));
    if (!fd) continue;
    switch (f.kind) {
      case Kind::Text: refl->SetString(&filter, fd, std::string(*value)); break;
      // "a,,b" adds "a", then "" (comma at 0 of ",b"), then "b"; an empty value adds one empty
      // string. Strings are appended after any already in the field.
      case Kind::List: {
        std::string_view rest = *value;
        for (;;) {
          auto comma = rest.find(',');
          refl->AddString(&filter, fd, std::string(rest.substr(0, comma)));
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
        break;
      }
      // Any other value, such as "TRUE" or "1", sets the field to false rather than leaving it
      // unset.
      case Kind::Bool: refl->SetBool(&filter, fd, *value == "true"); break;
      case Kind::Enum:
      case Kind::EnumOrUnset: {
        // With prefix "IT_" and value "FOO" the enumeration value looked up is named "IT_FOO".
        const auto* ev = fd->enum_type()->FindValueByName(std::string(f.prefix) + std::string(*value));
        // An unknown name sets 0 for Enum and writes nothing for EnumOrUnset.
        if (ev || f.kind == Kind::Enum) refl->SetEnumValue(&filter, fd, ev ? ev->number() : 0);
        break;
      }
    }
  }
}

// The filter goes into field 1 only when `send_filter` is set; otherwise field 1 stays unset.
// Flags are written after the filter.
asio::awaitable<http::Response> get_many(const Resource& r, http::Context& c) {
  log::entry(r.target, "get_many");
  auto client = client_for(r, GetMany, c);
  if (!client) co_return error_answer(client.error());
  const auto& m = r.messages();
  auto req = make(m.find_many.request);
  if (r.send_filter) parse_filter(r, c.req, *req->GetReflection()->MutableMessage(req.get(), first(*req)));
  set_flags(r, GetMany, *req);
  auto reply = co_await client->call_raw(m.find_many.method, *req, m.find_many.reply->GetDescriptor());
  if (!reply) co_return error_answer(reply.error());
  co_return list_answer(r, m.find_many, *reply);
}

namespace {
// The find request for the record the path names.
std::unique_ptr<pb::Message> find_request(const Resource& r, const http::Context& c) {
  // Shared by `get_single` and `find_single`, so both send the path id at field 1 with the
  // GetSingle flags.
  auto req = make(r.messages().find.request);
  req->GetReflection()->SetString(req.get(), first(*req), c.id);
  set_flags(r, GetSingle, *req);
  return req;
}
}  // namespace

// Unlike `get_single`, the reply is parsed and no entry line is written; `ReleaseMessage` moves
// the record out so it outlives the reply.
asio::awaitable<Expected<std::unique_ptr<pb::Message>>> find_single(const Resource& r, http::Context& c) {
  auto client = client_for(r, GetSingle, c);
  if (!client) co_return std::move(client.error());
  const auto& m = r.messages();
  auto req = find_request(r, c);
  auto reply = make(m.find.reply);
  if (auto err = co_await client->call(m.find.method, *req, *reply)) co_return std::move(*err);
  if (!reply->GetReflection()->HasField(*reply, first(*reply))) co_return missing_record();
  co_return std::unique_ptr<pb::Message>(reply->GetReflection()->ReleaseMessage(reply.get(), first(*reply)));
}

asio::awaitable<http::Response> get_single(const Resource& r, http::Context& c) {
  log::entry(r.target, "get_single", c.id);
  auto client = client_for(r, GetSingle, c);
  if (!client) co_return error_answer(client.error());
  const auto& m = r.messages();
  auto req = find_request(r, c);
  auto reply = co_await client->call_raw(m.find.method, *req, m.find.reply->GetDescriptor());
  if (!reply) co_return error_answer(reply.error());
  co_return single_answer(r, m.find, *reply);
}

// The reply is parsed only to check the call; success answers 204 with no body.
asio::awaitable<http::Response> delete_(const Resource& r, http::Context& c) {
  log::entry(r.target, "delete", c.id);
  auto client = client_for(r, Delete, c);
  if (!client) co_return error_answer(client.error());
  const auto& m = r.messages();
  auto req = make(m.del.request);
  req->GetReflection()->SetString(req.get(), first(*req), c.id);
  auto reply = make(m.del.reply);
  if (auto err = co_await client->call(m.del.method, *req, *reply)) co_return error_answer(*err);
  co_return http::Response::empty(204);
}

// Post and put share `write`; the Op picks Create or Update, the flags and the validate-only bit.
asio::awaitable<http::Response> post(const Resource& r, http::Context& c) { return write(r, c, Post); }
asio::awaitable<http::Response> put(const Resource& r, http::Context& c) { return write(r, c, Put); }

}  // namespace tarvex::resource
