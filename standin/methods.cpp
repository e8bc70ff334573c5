/*
 * Turns each method of a gRPC service, known only by its protobuf descriptor, into a Method whose
 * handler works on State through protobuf reflection. build chooses the handler from the method's
 * name and the shape of its request and reply. A few exact names get their own handlers, the Find,
 * Create, Update, Validate and Delete prefixes map to generic record operations, and anything else
 * is refused with UNIMPLEMENTED. Unary handlers fill the reply in place, while streaming ones hand
 * back a Source whose next fills one message per call. methods_of calls build once per method, so
 * descriptor lookups such as Filter's happen then, not on each call.
 */
#include "methods.hpp"

#include <crypt.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <random>
#include <unordered_set>
#include <vector>

namespace tarvex::standin {

namespace {

using google::protobuf::MethodDescriptor;
using google::protobuf::Reflection;
using google::protobuf::ServiceDescriptor;
using Clock = std::chrono::system_clock;

// compare clips at the end of s, so a shorter s never matches.
bool starts_with(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

// Null unless d has a single, not repeated, field of that name and exact type. Callers take null
// to mean the method or record has no such field.
const FieldDescriptor* field_of(const Descriptor* d, const std::string& name, FieldDescriptor::Type type) {
  const FieldDescriptor* f = d->FindFieldByName(name);
  return f && f->type() == type && !f->is_repeated() ? f : nullptr;
}

// A record is a message with a text `id`.
bool is_record(const FieldDescriptor* f) {
  return f && f->type() == FieldDescriptor::TYPE_MESSAGE &&
         field_of(f->message_type(), "id", FieldDescriptor::TYPE_STRING);
}

// The first field of `d`, by number, that holds records (repeated or not, as asked).
const FieldDescriptor* record_field(const Descriptor* d, bool repeated) {
  // When several fields qualify, the lowest field number wins, whatever the declaration order.
  // Returns null when none qualifies.
  const FieldDescriptor* best = nullptr;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (is_record(f) && f->is_repeated() == repeated && (!best || f->number() < best->number())) best = f;
  }
  return best;
}

// The field of `reply` that carries a record of type `type`.
const FieldDescriptor* field_for(const Descriptor* reply, const Descriptor* type) {
  // Unlike record_field, this matches the exact message type and never a repeated field. Null
  // leaves write with no field to answer in.
  const FieldDescriptor* best = nullptr;
  for (int i = 0; i < reply->field_count(); ++i) {
    const FieldDescriptor* f = reply->field(i);
    if (!f->is_repeated() && f->message_type() == type && (!best || f->number() < best->number())) best = f;
  }
  return best;
}

grpc::Status unimplemented(const MethodDescriptor* m) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "tarvex-standin does not implement " + m->full_name());
}

// --- list filters -------------------------------------------------------------------------

// Which records a list request's filter keeps: an `ids` list, when not empty, keeps those
// ids; each text of the filter that is set keeps the records whose field of the same name
// (or that name with "_id" or "_user_id") holds that text, or whose list of that name with
// "s" holds it; each optional bool that is set keeps the records whose bool of the same name
// equals it. Records deleted without hard_delete are left out.
struct Filter {
  // A pair matched by name: in_filter belongs to the request's filter message.
  struct Text {
    const FieldDescriptor* in_filter;
    const FieldDescriptor* in_record;  // of the stored form
  };
  const FieldDescriptor* filter = nullptr;  // of the request
  const FieldDescriptor* ids = nullptr;     // of the filter
  // texts compare by equality, lists by membership in a repeated text, and flags by bool equality.
  std::vector<Text> texts, lists, flags;
  const FieldDescriptor* record_id = nullptr;
  const FieldDescriptor* deleted_at = nullptr;

  // Runs once per method, so each request only reads values. storage is the stored form of type,
  // and the two must share field numbers, because add maps one to the other by number.
  Filter(const Descriptor* request, const Descriptor* type, const Descriptor* storage) {
    record_id = storage->FindFieldByName("id");
    deleted_at = storage->FindFieldByName("deleted_at");
    const FieldDescriptor* f = request->FindFieldByName("filter");
    if (!f || f->type() != FieldDescriptor::TYPE_MESSAGE) return;
    filter = f;
    const Descriptor* fd = f->message_type();
    // Matched by name in the caller's type, read by number in the stored form.
    auto add = [&](std::vector<Text>& to, const FieldDescriptor* c, const FieldDescriptor* r, FieldDescriptor::Type t, bool list) {
      // Returns false only when the name matched no field of the wanted kind. A match whose number
      // the stored form lacks still returns true, so no list fallback is tried for it.
      if (!r || r->type() != t || r->is_repeated() != list) return false;
      if (const FieldDescriptor* s = storage->FindFieldByNumber(r->number())) to.push_back({c, s});
      return true;
    };
    for (int i = 0; i < fd->field_count(); ++i) {
      const FieldDescriptor* c = fd->field(i);
      // A bool selects only where it can be left unset.
      if (c->type() == FieldDescriptor::TYPE_BOOL && c->has_presence() && !c->is_repeated())
        add(flags, c, type->FindFieldByName(c->name()), FieldDescriptor::TYPE_BOOL, false);
      if (c->type() != FieldDescriptor::TYPE_STRING) continue;
      if (c->is_repeated()) {
        if (c->name() == "ids") ids = c;
        continue;
      }
      // A filter text device_type finds no field of that name and falls to device_type_id. A text
      // tag_id finds no tag_id, tag_id_id or tag_id_user_id, so it becomes a membership test on
      // tag_ids.
      const FieldDescriptor* r = type->FindFieldByName(c->name());
      if (!r) r = type->FindFieldByName(c->name() + "_id");
      if (!r) r = type->FindFieldByName(c->name() + "_user_id");  // created_by: created_by_user_id
      if (!add(texts, c, r, FieldDescriptor::TYPE_STRING, false))
        add(lists, c, type->FindFieldByName(c->name() + "s"), FieldDescriptor::TYPE_STRING, true);
    }
  }

  // Reads the set criteria out of the request once and moves copies into the returned predicate,
  // so the predicate no longer depends on the request. A request without a filter gets a predicate
  // that keeps every record not marked deleted.
  std::function<bool(const Message&)> for_request(const Message& request) const {
    const Message* crit = filter && request.GetReflection()->HasField(request, filter)
                              ? &request.GetReflection()->GetMessage(request, filter)
                              : nullptr;
    std::unordered_set<std::string> wanted;
    std::vector<std::pair<const FieldDescriptor*, std::string>> equal, contains;
    std::vector<std::pair<const FieldDescriptor*, bool>> flag_is;
    if (crit) {
      const Reflection* r = crit->GetReflection();
      if (ids)
        for (int i = 0; i < r->FieldSize(*crit, ids); ++i) wanted.insert(r->GetRepeatedString(*crit, ids, i));
      // A text with presence counts once set, even to an empty text. A text without presence
      // counts only when it is not empty, so an empty text never narrows the list.
      auto set = [&](const FieldDescriptor* f) { return f->has_presence() ? r->HasField(*crit, f) : !r->GetString(*crit, f).empty(); };
      for (const Text& t : texts)
        if (set(t.in_filter)) equal.emplace_back(t.in_record, r->GetString(*crit, t.in_filter));
      for (const Text& t : lists)
        if (set(t.in_filter)) contains.emplace_back(t.in_record, r->GetString(*crit, t.in_filter));
      for (const Text& t : flags)
        if (r->HasField(*crit, t.in_filter)) flag_is.emplace_back(t.in_record, r->GetBool(*crit, t.in_filter));
    }
    const FieldDescriptor* idf = record_id;
    const FieldDescriptor* del = deleted_at;
    return [wanted = std::move(wanted), equal = std::move(equal), contains = std::move(contains),
            flag_is = std::move(flag_is), idf, del](const Message& m) {
      const Reflection* r = m.GetReflection();
      // deleted_at hides a record only when it is a message field that has been set.
      if (del && del->type() == FieldDescriptor::TYPE_MESSAGE && r->HasField(m, del)) return false;
      if (!wanted.empty() && !wanted.count(r->GetString(m, idf))) return false;
      for (auto& [f, v] : equal)
        if (r->GetString(m, f) != v) return false;
      for (auto& [f, b] : flag_is)
        if (r->GetBool(m, f) != b) return false;
      for (auto& [f, v] : contains) {
        bool found = false;
        for (int i = 0; i < r->FieldSize(m, f) && !found; ++i) found = r->GetRepeatedString(m, f, i) == v;
        if (!found) return false;
      }
      return true;
    };
  }
};

// --- metrics ------------------------------------------------------------------------------

// Numbers that look like a small fleet and move a little on every tick.
class Metrics final : public Source {
 public:
  // The generator is seeded from a hash of the request id. Within one process, the same id gives
  // the same fleet of 4 to 23 devices and the same sequence of readings.
  Metrics(const std::string& id, float interval_seconds)
      : rng_(std::hash<std::string>{}(id)),
        devices_(4 + std::hash<std::string>{}(id) % 20),
        pause_(std::chrono::microseconds(static_cast<int64_t>(1e6 * clamp_interval(interval_seconds)))) {}

  std::chrono::microseconds pause() const override { return pause_; }

  // On each tick, up to 2 devices drop offline, and the temperature takes a normal step with
  // standard deviation 0.4, kept between 35 and 70. Fields are then filled by name: unknown uint64
  // fields get 0, and fields of other kinds are left as they are. It always returns true, so the
  // stream never runs out of messages.
  bool next(Message& out) override {
    std::uniform_int_distribution<int> flicker(0, 2);
    std::normal_distribution<double> noise(0.0, 0.4);
    uint64_t online = devices_ - std::min<uint64_t>(devices_, flicker(rng_));
    temp_ = std::clamp(temp_ + noise(rng_), 35.0, 70.0);
    const Descriptor* d = out.GetDescriptor();
    const Reflection* r = out.GetReflection();
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      const std::string& n = f->name();
      if (f->is_map()) {
        fill_map(out, f, online, noise);
      } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_UINT64) {
        // For each online device there are 4 cores, 64 GiB of disk less up to 1 GiB, and 8 GiB of
        // memory less up to 256 MiB.
        uint64_t v = n == "device_count"              ? devices_
                     : n == "online_device_count"     ? online
                     : n == "online_cores_count"      ? online * 4
                     : n == "online_filesystem_bytes" ? online * ((64ull << 30) - rng_() % (1ull << 30))
                     : n == "online_memory_bytes"     ? online * ((8ull << 30) - rng_() % (1ull << 28))
                                                      : 0;
        r->SetUInt64(&out, f, v);
      } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE && n.ends_with("_temp_c")) {
        // Names containing min read 6 below the current temperature and max 6 above, rounded to
        // one decimal. At 45.27, a max field gets round(512.7) / 10 = 51.3.
        double spread = n.find("min") != std::string::npos ? -6 : n.find("max") != std::string::npos ? 6 : 0;
        r->SetDouble(&out, f, std::round((temp_ + spread) * 10) / 10);
      }
    }
    return true;
  }

 private:
  // Written as !(s >= 0.05f) so that NaN, which fails every comparison, also gets the floor. The
  // ceiling is one hour.
  static double clamp_interval(float s) {
    // The floor keeps a careless client from turning the stream into a busy loop.
    if (!(s >= 0.05f)) return 0.05;
    return std::min<double>(s, 3600.0);
  }

  void fill_map(Message& out, const FieldDescriptor* f, uint64_t online, std::normal_distribution<double>& noise) {
    const Descriptor* entry = f->message_type();
    // Entries of a protobuf map field hold the key as field 1 and the value as field 2. Maps with
    // other key or value types are left empty.
    const FieldDescriptor* key = entry->FindFieldByNumber(1);
    const FieldDescriptor* value = entry->FindFieldByNumber(2);
    if (key->type() != FieldDescriptor::TYPE_STRING || value->cpp_type() != FieldDescriptor::CPPTYPE_DOUBLE) return;
    std::vector<std::pair<std::string, double>> items;
    // The oem map gets a fan speed and a power draw of about 35 W per online device. Any other map
    // gets a temperature for each of the first 4 online devices, named device-1 onwards.
    if (f->name() == "oem") {
      items = {{"fan_rpm", std::round(2400 + 60 * noise(rng_))}, {"power_w", std::round(online * 35 + 3 * noise(rng_))}};
    } else {
      for (uint64_t i = 0; i < std::min<uint64_t>(online, 4); ++i)
        items.emplace_back("device-" + std::to_string(i + 1), std::round((temp_ + 2 * noise(rng_)) * 10) / 10);
    }
    const Reflection* r = out.GetReflection();
    for (auto& [k, v] : items) {
      Message* e = r->AddMessage(&out, f);
      e->GetReflection()->SetString(e, key, k);
      e->GetReflection()->SetDouble(e, value, v);
    }
  }

  std::mt19937_64 rng_;
  uint64_t devices_;
  double temp_ = 45.0;
  std::chrono::microseconds pause_;
};

// A stored file, in chunks.
class FileChunks final : public Source {
 public:
  static constexpr size_t kChunk = 64 * 1024;
  // Keeps a reference to the content, so the stored file must outlive the stream.
  explicit FileChunks(const std::string& content) : content_(content) {}
  bool next(Message& out) override {
    // sent_any_ lets an empty file still send one empty chunk. For the 280,000-byte demo file, the
    // calls send 4 chunks of 65,536 bytes and one of 17,856, then return false.
    if (sent_any_ && offset_ >= content_.size()) return false;
    // The chunk's bytes go into field 1 of the reply, whatever that field is named.
    const FieldDescriptor* f = out.GetDescriptor()->FindFieldByNumber(1);
    size_t n = std::min(kChunk, content_.size() - offset_);
    out.GetReflection()->SetString(&out, f, content_.substr(offset_, n));
    offset_ += n;
    sent_any_ = true;
    return true;
  }

 private:
  const std::string& content_;
  size_t offset_ = 0;
  bool sent_any_ = false;
};

// --- the generic methods ------------------------------------------------------------------

std::string request_id(const Message& request) {
  // Empty when the request has no single text field named id.
  const FieldDescriptor* f = field_of(request.GetDescriptor(), "id", FieldDescriptor::TYPE_STRING);
  return f ? request.GetReflection()->GetString(request, f) : std::string();
}

Method find_one(const MethodDescriptor* m, State& s) {
  const FieldDescriptor* out = record_field(m->output_type(), false);
  // find writes straight into the reply's record field, creating it, and its status becomes the
  // reply's status.
  return {m, [out, &s](const Message& req, Message& reply) {
            return s.records.find(request_id(req), *reply.GetReflection()->MutableMessage(&reply, out));
          }, {}};
}

Method find_many(const MethodDescriptor* m, State& s) {
  // build calls this only when the reply has a repeated record field, so out is never null here.
  const FieldDescriptor* out = record_field(m->output_type(), true);
  const Descriptor* type = out->message_type();
  // Built once per method and shared by every call through the shared_ptr.
  auto filter = std::make_shared<Filter>(m->input_type(), type, s.records.storage_of(type));
  return {m, [out, type, filter, &s](const Message& req, Message& reply) {
            const Reflection* r = reply.GetReflection();
            // Each stored record that the predicate keeps is converted into a new entry of the
            // reply's list.
            s.records.each(type, filter->for_request(req), [&](const Message& stored) { convert(stored, *r->AddMessage(&reply, out)); });
            return grpc::Status::OK;
          }, {}};
}

// Create and Update take the request's record and answer with what was stored.
Method write(const MethodDescriptor* m, State& s, bool create) {
  // in is non-null, because build checks for a single record field before calling write.
  const FieldDescriptor* in = record_field(m->input_type(), false);
  const FieldDescriptor* out = field_for(m->output_type(), in->message_type());
  // An account created with a password keeps only its bcrypt hash.
  const FieldDescriptor* password = m->input_type()->FindFieldByName("password");
  // Hashing applies only when the request has a password field and the stored form has a
  // hashed_password field.
  const FieldDescriptor* hashed =
      password ? s.records.storage_of(in->message_type())->FindFieldByName("hashed_password") : nullptr;
  return {m, [in, out, password, hashed, create, &s](const Message& req, Message& reply) {
            auto record = make(in->message_type());
            const Reflection* r = req.GetReflection();
            // A request without a record creates or updates a default one.
            if (r->HasField(req, in)) record->CopyFrom(r->GetMessage(req, in));
            grpc::Status st;
            if (create) {
              std::function<void(Message&)> adjust;
              std::string pw = hashed ? r->GetString(req, password) : std::string();
              // bcrypt would hash only what comes before a NUL, and the rest would never count.
              if (std::string_view(pw).substr(0, 72).find('\0') != std::string_view::npos)
                return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "a password cannot hold a NUL byte");
              // Only create hashes, and only a non-empty password; update ignores the password
              // field.
              if (!pw.empty()) {
                std::string hash = bcrypt_hash(pw);
                if (hash.empty()) return grpc::Status(grpc::StatusCode::INTERNAL, "could not hash the password");
                // The hash is set through adjust, on the stored form, not on the request's record.
                adjust = [hashed, hash](Message& stored) { stored.GetReflection()->SetString(&stored, hashed, hash); };
              }
              st = s.records.create(*record, adjust);
            } else {
              st = s.records.update(*record);
            }
            // SetAllocatedMessage hands ownership of record to the reply. When the write failed or
            // there is no out field, the unique_ptr frees it.
            if (st.ok() && out) reply.GetReflection()->SetAllocatedMessage(&reply, record.release(), out);
            return st;
          }, {}};
}

Method remove(const MethodDescriptor* m, const Descriptor* type, State& s) {
  // A Delete that can keep the record marks it deleted unless told to delete it for good.
  const FieldDescriptor* hard = field_of(m->input_type(), "hard_delete", FieldDescriptor::TYPE_BOOL);
  return {m, [type, hard, &s](const Message& req, Message&) {
            std::string id = request_id(req);
            // With hard_delete in the request type, false marks the record deleted and true
            // removes it. Without that field, every Delete removes.
            if (hard && !req.GetReflection()->GetBool(req, hard)) return s.records.mark_deleted(type, id);
            return s.records.remove(type, id);
          }, {}};
}

Method validate(const MethodDescriptor* m) {
  const FieldDescriptor* in = record_field(m->input_type(), false);
  const FieldDescriptor* is_update = field_of(m->input_type(), "is_update", FieldDescriptor::TYPE_BOOL);
  const FieldDescriptor* errors = m->output_type()->FindFieldByName("errors");
  const FieldDescriptor* name = field_of(in->message_type(), "name", FieldDescriptor::TYPE_STRING);
  const FieldDescriptor* id = field_of(in->message_type(), "id", FieldDescriptor::TYPE_STRING);
  std::string type = in->message_type()->name();
  // Errors are reported inside the reply, with status OK. Each entry gets a fresh id, the title
  // Invalid <Type>, status 422 and the detail and code, for each of these text fields its message
  // type has.
  return {m, [=](const Message& req, Message& reply) {
            const Reflection* r = req.GetReflection();
            const Message& rec = r->GetMessage(req, in);  // the default instance when absent
            auto add = [&](const std::string& detail, const std::string& code) {
              Message* e = reply.GetReflection()->AddMessage(&reply, errors);
              const Descriptor* d = e->GetDescriptor();
              const Reflection* er = e->GetReflection();
              for (auto [field, value] : {std::pair<const char*, std::string>{"id", fresh_id()},
                                          {"title", "Invalid " + type},
                                          {"detail", detail},
                                          {"status", "422"},
                                          {"code", code}})
                if (const FieldDescriptor* f = field_of(d, field, FieldDescriptor::TYPE_STRING)) er->SetString(e, f, value);
            };
            // Checked only when the record type has a text name field.
            if (name && rec.GetReflection()->GetString(rec, name).empty()) add("name must not be empty", "name_empty");
            // id_missing is added only when the request sets is_update to true and the record's id
            // is empty.
            if (is_update && r->GetBool(req, is_update) && rec.GetReflection()->GetString(rec, id).empty())
              add("id is required to update a record", "id_missing");
            return grpc::Status::OK;
          }, {}};
}

// The record type of Delete<X>: the one its sibling methods carry.
const Descriptor* record_type_of(const ServiceDescriptor* svc, const std::string& x) {
  // For DeleteTeam, this looks for FindTeam's single record, then the record of CreateTeam,
  // UpdateTeam or ValidateTeam, in that order. It returns null when none exists.
  if (const MethodDescriptor* f = svc->FindMethodByName("Find" + x))
    if (const FieldDescriptor* r = record_field(f->output_type(), false)) return r->message_type();
  for (const char* verb : {"Create", "Update", "Validate"})
    if (const MethodDescriptor* w = svc->FindMethodByName(verb + x))
      if (const FieldDescriptor* r = record_field(w->input_type(), false)) return r->message_type();
  return nullptr;
}

// --- methods of one service only ----------------------------------------------------------

Method create_tokens(const MethodDescriptor* m, State& s) {
  return {m, [&s](const Message& req, Message&) {
            const Descriptor* d = req.GetDescriptor();
            const Reflection* r = req.GetReflection();
            auto lifetime = [&](const char* name) {
              const FieldDescriptor* f = d->FindFieldByName(name);
              if (!f || !r->HasField(req, f)) return std::chrono::seconds(0);
              const Message& dur = r->GetMessage(req, f);
              return std::chrono::seconds(dur.GetReflection()->GetInt64(dur, dur.GetDescriptor()->FindFieldByName("seconds")));
            };
            auto now = Clock::now();
            // The pair expires after the longer of its two lifetimes, read from their seconds
            // field. A missing lifetime counts as 0, so a pair with neither expires at once.
            State::Token t{r->GetString(req, d->FindFieldByName("token")), r->GetString(req, d->FindFieldByName("refresh_token")),
                           now + std::max(lifetime("token_lifetime"), lifetime("refresh_token_lifetime"))};
            std::lock_guard lock(s.tokens_mu);
            // Pairs are recorded in time order with the same lifetimes: the oldest expire first.
            while (!s.tokens.empty() && (s.tokens.front().until < now || s.tokens.size() >= 100000)) s.tokens.pop_front();
            s.tokens.push_back(std::move(t));
            return grpc::Status::OK;
          }, {}};
}

Method track_active(const MethodDescriptor* m, const Descriptor* account, State& s) {
  return {m, [account, &s](const Message& req, Message&) {
            auto found = make(account);
            // Only checks that the account exists: find's status is the answer, and the reply
            // stays empty.
            return s.records.find(request_id(req), *found);
          }, {}};
}

// The return from a checkout names a service instance, by its id or by its subscription; the
// answer sends the browser on to the instance's dashboard, or to a page of its own.
Method after_checkout(const MethodDescriptor* m, const Descriptor* instance, State& s) {
  const FieldDescriptor* subscription = field_of(instance, "stripe_subscription_id", FieldDescriptor::TYPE_STRING);
  const FieldDescriptor* dashboard = field_of(instance, "dashboard_url", FieldDescriptor::TYPE_STRING);
  const Descriptor* out = m->output_type();
  const FieldDescriptor* reply_id = field_of(out, "id", FieldDescriptor::TYPE_STRING);
  const FieldDescriptor* instance_id = field_of(out, "service_instance_id", FieldDescriptor::TYPE_STRING);
  const FieldDescriptor* success = field_of(out, "success_url", FieldDescriptor::TYPE_STRING);
  return {m, [=, &s](const Message& req, Message& reply) {
            std::string id = request_id(req);
            auto found = make(instance);
            // Looks up by id first. When that fails and the instance type has a subscription
            // field, the id is tried as a subscription id.
            grpc::Status st = s.records.find(id, *found);
            if (!st.ok() && subscription) {
              bool matched = false;
              s.records.each(
                  instance,
                  [&](const Message& r) {
                    // matched stops the predicate after the first hit, so only the first matching
                    // instance is converted.
                    return !matched && r.GetReflection()->HasField(r, subscription) &&
                           r.GetReflection()->GetString(r, subscription) == id;
                  },
                  [&](const Message& r) {
                    convert(r, *found);
                    matched = true;
                  });
              if (matched) st = grpc::Status::OK;
            }
            if (!st.ok()) return st;
            const Reflection* fr = found->GetReflection();
            std::string url;
            if (dashboard && fr->HasField(*found, dashboard)) {
              url = fr->GetString(*found, dashboard);
            } else {
              url = "http://localhost/serviceInstances/";
              for (unsigned char ch : id_of(*found)) {
                static constexpr char kHex[] = "0123456789ABCDEF";
                if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') url.push_back(static_cast<char>(ch));
                else url.append({'%', kHex[ch >> 4], kHex[ch & 15]});
              }
            }
            const Reflection* r = reply.GetReflection();
            // id echoes the request's id, which may be a subscription id, while
            // service_instance_id holds the instance's own id.
            if (reply_id) r->SetString(&reply, reply_id, id);
            if (instance_id) r->SetString(&reply, instance_id, id_of(*found));
            if (success) r->SetString(&reply, success, url);
            return grpc::Status::OK;
          }, {}};
}

Method stream_file(const MethodDescriptor* m, State& s) {
  return {m, {}, [&s](const Message& req, std::unique_ptr<Source>& out) {
            std::string id = request_id(req);
            auto it = s.files.find(id);
            if (it == s.files.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no file with id \"" + id + "\"");
            // The Source refers to the file's content in State, not to a copy.
            out = std::make_unique<FileChunks>(it->second.content);
            return grpc::Status::OK;
          }};
}

Method stream_metrics(const MethodDescriptor* m) {
  const FieldDescriptor* interval = m->input_type()->FindFieldByName("interval");
  return {m, {}, [interval](const Message& req, std::unique_ptr<Source>& out) {
            // Without a float interval field the pause is 1 s. An interval left at 0 is raised to
            // 0.05 s by Metrics.
            float secs = interval && interval->cpp_type() == FieldDescriptor::CPPTYPE_FLOAT ? req.GetReflection()->GetFloat(req, interval) : 1.0f;
            out = std::make_unique<Metrics>(request_id(req), secs);
            return grpc::Status::OK;
          }};
}

// A device's scrape as its tunnel would give it: a few gauges in Prometheus text.
Method collect_metrics(const MethodDescriptor* m) {
  return {m, [](const Message& req, Message& reply) {
            const Reflection* r = reply.GetReflection();
            const FieldDescriptor* text = reply.GetDescriptor()->FindFieldByNumber(1);
            std::string id = req.GetReflection()->GetString(req, req.GetDescriptor()->FindFieldByNumber(1));
            std::string label;
            // Escapes backslash, double quote and newline, as Prometheus label values require.
            for (char c : id) {
              if (c == '"' || c == '\\') label.push_back('\\');
              if (c == '\n') label.append("\\n");
              else label.push_back(c);
            }
            // Gives 4 to 63 cores, the same for the same id within one process.
            unsigned cores = 4 + std::hash<std::string>{}(id) % 60;
            r->SetString(&reply, text,
                         "# TYPE device_up gauge\ndevice_up{device=\"" + label + "\"} 1\n"
                         "# TYPE device_cpu_cores gauge\ndevice_cpu_cores{device=\"" + label + "\"} " +
                             std::to_string(cores) + "\n");
            return grpc::Status::OK;
          }, {}};
}

Method build(const MethodDescriptor* m, State& s) {
  const ServiceDescriptor* svc = m->service();
  const std::string& name = m->name();
  auto refuse = [m] { return Method{m, [m](const Message&, Message&) { return unimplemented(m); }, {}}; };

  // Order matters: exact names come before the prefix rules, so CreateTokens, for one, is never
  // taken for a generic Create.
  if (name == "Noop") return {m, [](const Message&, Message&) { return grpc::Status::OK; }, {}};
  if (name == "DeviceTunnelCollectMetrics") return collect_metrics(m);
  if (m->server_streaming()) {
    if (name == "StreamDownloadedFile") return stream_file(m, s);
    if (starts_with(name, "Stream") && name.ends_with("Metrics")) return stream_metrics(m);
    // Any other streaming method is refused when it is opened.
    return {m, {}, [m](const Message&, std::unique_ptr<Source>&) { return unimplemented(m); }};
  }
  if (name == "CreateTokens") return create_tokens(m, s);
  if (name == "AfterStripeCheckout") {
    const Descriptor* instance = record_type_of(svc, "ServiceInstance");
    return instance ? after_checkout(m, instance, s) : refuse();
  }
  if (name == "TrackActiveAccount") {
    const Descriptor* account = record_type_of(svc, "Account");
    return account ? track_active(m, account, s) : refuse();
  }
  // A Find whose reply has no record field falls through to the later rules and, if it matches
  // none of them, is refused.
  if (starts_with(name, "Find")) {
    if (record_field(m->output_type(), false)) return find_one(m, s);
    if (record_field(m->output_type(), true)) return find_many(m, s);
  }
  if (starts_with(name, "Create") && record_field(m->input_type(), false)) return write(m, s, true);
  if (starts_with(name, "Update") && record_field(m->input_type(), false)) return write(m, s, false);
  if (starts_with(name, "Validate") && record_field(m->input_type(), false) && m->output_type()->FindFieldByName("errors"))
    return validate(m);
  // name.substr(6) drops the Delete prefix, so DeleteTeam asks for Team.
  if (starts_with(name, "Delete"))
    if (const Descriptor* type = record_type_of(svc, name.substr(6))) return remove(m, type, s);
  return refuse();
}

}  // namespace

std::unordered_map<std::string, Method> methods_of(const ServiceDescriptor* service, State& state) {
  std::unordered_map<std::string, Method> out;
  for (int i = 0; i < service->method_count(); ++i) {
    const MethodDescriptor* m = service->method(i);
    // Keys follow gRPC's path form, /package.Service/Method.
    out.emplace("/" + service->full_name() + "/" + m->name(), build(m, state));
  }
  return out;
}

std::string bcrypt_hash(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Makes a $2b$ setting of cost 10. Passing no random bytes leaves the salt's randomness to the
  // library.
  if (!crypt_gensalt_rn("$2b$", 10, nullptr, 0, setting, sizeof setting)) return {};
  // crypt_data is large, so it lives on the heap.
  auto data = std::make_unique<crypt_data>();
  // bcrypt reads 72 bytes at most; the library refuses a phrase of 512 bytes or more.
  const std::string phrase = password.substr(0, 72);
  const char* hash = crypt_rn(phrase.c_str(), setting, data.get(), sizeof *data);
  // Failures come back as a text starting with '*', never as a hash.
  if (!hash || hash[0] == '*') return {};
  return hash;
}

}  // namespace tarvex::standin
