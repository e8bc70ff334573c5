/*
 * Keeps records of any generated message type in memory, reached through reflection: a type's
 * string `id`, `created_at` and `deleted_at` fields are found by name. Each record is stored under
 * its storage type from storage_of, so User Account and LinkedAccount calls read and write the
 * Store's rows, passing through convert on the way in and out. Rows are numbered from one counter
 * shared by all tables, so each table's std::map walks them in creation order, and by_id maps an
 * id to its row. find and each hold mu_ shared, the writers hold it exclusively, and storage_ is
 * written only by the constructor.
 */
#include "records.hpp"

#include <google/protobuf/message.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>

namespace tarvex::standin {

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::MessageFactory;
using google::protobuf::Reflection;

// Only a single, non-repeated string counts; an `id` of any other type makes the record type count
// as having no id.
const FieldDescriptor* text_field(const Descriptor* d, const char* name) {
  const FieldDescriptor* f = d->FindFieldByName(name);
  return f && f->type() == FieldDescriptor::TYPE_STRING && !f->is_repeated() ? f : nullptr;
}

// Only a singular google.protobuf.Timestamp is accepted, so set_now can fill it through its
// `seconds` and `nanos` fields.
const FieldDescriptor* timestamp_field(const Descriptor* d, const char* name) {
  const FieldDescriptor* f = d->FindFieldByName(name);
  return f && f->type() == FieldDescriptor::TYPE_MESSAGE && !f->is_repeated() &&
                 f->message_type()->full_name() == "google.protobuf.Timestamp"
             ? f
             : nullptr;
}

grpc::Status not_found(const Descriptor* type, const std::string& id) {
  return grpc::Status(grpc::StatusCode::NOT_FOUND, "no " + type->name() + " with id \"" + id + "\"");
}

}  // namespace

std::string fresh_id() {
  // One generator serves every thread, so both draws for an id happen under this lock.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  uint64_t hi, lo;
  {
    std::lock_guard lock(mu);
    hi = rng();
    lo = rng();
  }
  // Version 4, variant 1, as a random UUID would have them.
  hi = (hi & ~0xF000ull) | 0x4000ull;
  // The top two bits of lo become binary 10; the version nibble set above is the first digit of
  // the third group, so that group always reads 4xxx.
  lo = (lo & ~(3ull << 62)) | (2ull << 62);
  // Eight, four, four, four and twelve digits plus four dashes make 36 characters, and one more
  // holds the terminator.
  char buf[37];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xFFFF), static_cast<unsigned>(hi & 0xFFFF),
                static_cast<unsigned>(lo >> 48), static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
  return buf;
}

void set_now(Message& m, const FieldDescriptor* f) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  // The part below one second: 1.25 s after the epoch gives seconds 1 and nanos 250000000, which
  // fits the int32.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs);
  Message* ts = m.GetReflection()->MutableMessage(&m, f);
  const Descriptor* d = ts->GetDescriptor();
  ts->GetReflection()->SetInt64(ts, d->FindFieldByName("seconds"), secs.count());
  ts->GetReflection()->SetInt32(ts, d->FindFieldByName("nanos"), static_cast<int32_t>(nanos.count()));
}

std::unique_ptr<Message> make(const Descriptor* d) {
  return std::unique_ptr<Message>(MessageFactory::generated_factory()->GetPrototype(d)->New());
}

void convert(const Message& from, Message& to) {
  if (from.GetDescriptor() == to.GetDescriptor()) {
    to.CopyFrom(from);
    return;
  }
  // Fields are matched by number, and DiscardUnknownFields drops the numbers the target lacks so
  // they are not carried into a later write.
  to.ParseFromString(from.SerializeAsString());
  to.DiscardUnknownFields();
}

std::string id_of(const Message& m) {
  const FieldDescriptor* f = text_field(m.GetDescriptor(), "id");
  return f ? m.GetReflection()->GetString(m, f) : std::string();
}

Records::Records() {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (auto [user, store] : {std::pair{"tarvex.user.v1.Account", "tarvex.store.v1.Account"},
                             std::pair{"tarvex.user.v1.LinkedAccount", "tarvex.store.v1.LinkedAccount"}}) {
    const Descriptor* u = pool->FindMessageTypeByName(user);
    const Descriptor* s = pool->FindMessageTypeByName(store);
    // A pair is registered only when both types are in the generated pool; otherwise storage_of
    // returns the type itself.
    if (u && s) storage_[u] = s;
  }
}

const Descriptor* Records::storage_of(const Descriptor* type) const {
  auto it = storage_.find(type);
  return it == storage_.end() ? type : it->second;
}

const Records::Table* Records::table(const Descriptor* storage) const {
  auto it = tables_.find(storage);
  return it == tables_.end() ? nullptr : &it->second;
}

grpc::Status Records::create(Message& record, const std::function<void(Message& stored)>& adjust) {
  const Descriptor* type = record.GetDescriptor();
  const FieldDescriptor* idf = text_field(type, "id");
  if (!idf) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, type->name() + " has no id");
  const Reflection* r = record.GetReflection();
  // The id is filled in before conversion so that the stored copy and the caller's record carry
  // the same one.
  if (r->GetString(record, idf).empty()) r->SetString(&record, idf, fresh_id());
  if (const FieldDescriptor* c = timestamp_field(type, "created_at"); c && !r->HasField(record, c)) set_now(record, c);

  auto stored = make(storage_of(type));
  convert(record, *stored);
  // adjust sees the stored form, so it can set fields only that form has; `record` does not
  // receive them.
  if (adjust) adjust(*stored);
  std::string id = r->GetString(record, idf);
  {
    std::unique_lock lock(mu_);
    // operator[] makes the table the first time a record of this storage type is created.
    Table& t = tables_[stored->GetDescriptor()];
    // By this point `record` already holds the generated id and creation time, and it keeps them
    // even though nothing was stored.
    if (t.by_id.count(id)) return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, type->name() + " \"" + id + "\" exists already");
    // Row numbers are never reused, even after remove.
    uint64_t row = next_row_++;
    t.by_id.emplace(id, row);
    t.rows.emplace(row, std::move(stored));
  }
  return grpc::Status::OK;
}

grpc::Status Records::find(const std::string& id, Message& out) const {
  const Descriptor* type = out.GetDescriptor();
  std::shared_lock lock(mu_);
  const Table* t = table(storage_of(type));
  if (!t) return not_found(type, id);
  auto it = t->by_id.find(id);
  if (it == t->by_id.end()) return not_found(type, id);
  convert(*t->rows.at(it->second), out);
  return grpc::Status::OK;
}

grpc::Status Records::update(Message& record) {
  const Descriptor* type = record.GetDescriptor();
  const Descriptor* storage = storage_of(type);
  const std::string id = id_of(record);
  auto fresh = make(storage);
  // The conversion runs before the lock is taken, which keeps the exclusive section short.
  convert(record, *fresh);
  std::unique_lock lock(mu_);
  auto tt = tables_.find(storage);
  if (tt == tables_.end()) return not_found(type, id);
  auto it = tt->second.by_id.find(id);
  if (it == tt->second.by_id.end()) return not_found(type, id);
  std::unique_ptr<Message>& old = tt->second.rows.at(it->second);
  const Reflection* r = fresh->GetReflection();
  for (int i = 0; i < storage->field_count(); ++i) {
    const FieldDescriptor* f = storage->field(i);
    // A stored field whose number the request type does not declare cannot be sent by the caller,
    // so its stored value is kept; when type and storage are the same, no field counts as hidden.
    bool hidden = !type->FindFieldByNumber(f->number());
    bool lost_creation = f->name() == "created_at" && !r->HasField(*fresh, f);
    if (hidden || lost_creation) {
      // Swap the field over from the old record: cheaper than a copy, and `old` is replaced.
      std::vector<const FieldDescriptor*> one{f};
      // SwapFields moves the old value into `fresh`; the old message is dropped on the next line.
      r->SwapFields(old.get(), fresh.get(), one);
    }
  }
  old = std::move(fresh);
  // The caller gets the merged result back in its own type, without the fields that only the
  // stored form has.
  convert(*old, record);
  return grpc::Status::OK;
}

grpc::Status Records::remove(const Descriptor* type, const std::string& id) {
  std::unique_lock lock(mu_);
  auto tt = tables_.find(storage_of(type));
  if (tt == tables_.end()) return not_found(type, id);
  auto it = tt->second.by_id.find(id);
  if (it == tt->second.by_id.end()) return not_found(type, id);
  // The row is erased first because `it->second` has to be read before by_id.erase invalidates
  // `it`.
  tt->second.rows.erase(it->second);
  tt->second.by_id.erase(it);
  return grpc::Status::OK;
}

grpc::Status Records::mark_deleted(const Descriptor* type, const std::string& id) {
  std::unique_lock lock(mu_);
  auto tt = tables_.find(storage_of(type));
  if (tt == tables_.end()) return not_found(type, id);
  auto it = tt->second.by_id.find(id);
  if (it == tt->second.by_id.end()) return not_found(type, id);
  Message& m = *tt->second.rows.at(it->second);
  // A storage type without `deleted_at` is left as it is and still returns OK; either way the row
  // stays visible to find and each.
  if (const FieldDescriptor* f = timestamp_field(m.GetDescriptor(), "deleted_at")) set_now(m, f);
  return grpc::Status::OK;
}

void Records::each(const Descriptor* type, const std::function<bool(const Message&)>& keep,
                   const std::function<void(const Message&)>& emit) const {
  // keep and emit run while the shared lock is held, so they must not call back into Records.
  std::shared_lock lock(mu_);
  const Table* t = table(storage_of(type));
  if (!t) return;
  for (auto& [row, m] : t->rows)
    if (!keep || keep(*m)) emit(*m);
}

}  // namespace tarvex::standin
