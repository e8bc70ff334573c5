#pragma once
// The stand-in's memory: one table of records per record type, keyed by id, in insertion
// order. gRPC runs callbacks on many threads, so every table sits behind one lock.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace tarvex::standin {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// A fresh random id: 32 hexadecimal digits in the 8-4-4-4-12 form.
std::string fresh_id();

// Sets a google.protobuf.Timestamp field of `m` to now.
void set_now(Message& m, const FieldDescriptor* timestamp_field);

// A new, empty message of the generated type `d`.
std::unique_ptr<Message> make(const Descriptor* d);

// Copies `from` into `to`; messages of two types that share their field numbers (the
// User and Store account records) are converted through their wire form, dropping what the
// target does not declare.
void convert(const Message& from, Message& to);

class Records {
 public:
  Records();

  // Records of the User service whose Store counterpart holds the same fields and more are
  // kept once, as the Store's record: one account is seen by both services.
  const Descriptor* storage_of(const Descriptor* type) const;

  // Stores a copy of `record`, first giving it an id and a creation time when it has none;
  // `record` then holds what was stored. `adjust` may set fields of the stored form.
  grpc::Status create(Message& record, const std::function<void(Message& stored)>& adjust = {});
  // Copies the record with `id` of type out's type into `out`.
  grpc::Status find(const std::string& id, Message& out) const;
  // Replaces the record named by record's id; a creation time and the fields that only the
  // stored form has are kept when the new record lacks them.
  grpc::Status update(Message& record);
  grpc::Status remove(const Descriptor* type, const std::string& id);
  // Sets `deleted_at` and keeps the record.
  grpc::Status mark_deleted(const Descriptor* type, const std::string& id);
  // Calls `emit` for each stored record of `type` (in the stored form) that `keep` accepts,
  // in insertion order.
  void each(const Descriptor* type, const std::function<bool(const Message&)>& keep,
            const std::function<void(const Message&)>& emit) const;

 private:
  struct Table {
    std::map<uint64_t, std::unique_ptr<Message>> rows;
    std::unordered_map<std::string, uint64_t> by_id;
  };
  const Table* table(const Descriptor* storage) const;

  std::unordered_map<const Descriptor*, const Descriptor*> storage_;
  mutable std::shared_mutex mu_;
  std::unordered_map<const Descriptor*, Table> tables_;
  uint64_t next_row_ = 0;
};

// The record's `id` text, or empty when the type has none.
std::string id_of(const Message& m);

}  // namespace tarvex::standin
