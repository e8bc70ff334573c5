// The order in which requests leave: a oneof at the place of its lowest member number, on
// messages the protocol does not have (two oneofs across each other, held in lists, maps and
// other messages), and libprotobuf's bytes unchanged where no oneof is scattered.
#include <gtest/gtest.h>
#include <google/protobuf/util/message_differencer.h>

#include <functional>

#include "backend/wire.hpp"
#include "forms.pb.h"
#include "protocol/wire.hpp"

namespace tarvex::testing {
namespace {

// libprotobuf serializes m, then place_oneofs reorders those bytes in place, guided by the
// message's descriptor.
std::string placed(const google::protobuf::Message& m) {
  std::string bytes = m.SerializeAsString();
  backend::place_oneofs(bytes, m.GetDescriptor());
  return bytes;
}

TEST(Placement, AOneofGoesOutAtItsLowestMemberNumberAtEveryDepth) {
  struct Case {
    std::string what;
    std::function<void(forms::Holder&)> fill;
    std::string hex;
  };
  // In the first case the tags read 2A as a5 (field 5), 12 as between (2), 3A as b7 (7) and 20 as
  // plain (4). libprotobuf would write them in the order 2, 4, 5, 7. Here a5 moves to its oneof's
  // lowest number, 1, and b7 to 3, giving 5, 2, 7, 4. Inside b7 the same rule puts a5 before
  // between.
  const std::vector<Case> cases = {
      {"both oneofs past the fields between their members",
       [](auto& h) {
         auto* s = h.mutable_scattered();
         s->set_a5("x");
         s->add_between("y");
         s->set_plain(1);
         s->mutable_b7()->set_a5("z");
         s->mutable_b7()->add_between("w");
       },
       "12 10  2A 01 78  12 01 79  3A 06 (2A 01 7A 12 01 77)  20 01"},
      {"members at their lowest numbers stay",
       [](auto& h) {
         auto* s = h.mutable_scattered();
         s->set_a1(7);
         s->add_between("y");
         s->set_b3(false);
         s->set_plain(1);
       },
       "12 09  08 07  12 01 79  18 00  20 01"},
      {"a list element and a map value",
       [](auto& h) {
         auto* s = h.mutable_scattered();
         auto* e = s->add_list();
         e->set_a5("q");
         e->add_between("r");
         auto& v = (*s->mutable_by_name())["k"];
         v.set_a5("v");
         v.set_plain(2);
       },
       "12 14  32 06 (2A 01 71 12 01 72)  42 0A (0A 01 6B 12 05 (2A 01 76 20 02))"},
      {"a holder's other fields stay",
       [](auto& h) {
         h.mutable_inner()->set_a(1);
         h.mutable_scattered()->set_a5("x");
         h.mutable_scattered()->set_plain(1);
       },
       "0A 02 08 01  12 05 (2A 01 78 20 01)"},
  };
  // Comparing in hex makes a failure print readable bytes. Parsing back and comparing with
  // MessageDifferencer shows that the reordered bytes still decode to the same message.
  for (auto& k : cases) {
    forms::Holder h;
    k.fill(h);
    const std::string bytes = placed(h);
    EXPECT_EQ(wire::to_hex(bytes), wire::to_hex(wire::from_hex(k.hex))) << k.what;
    forms::Holder back;
    ASSERT_TRUE(back.ParseFromString(bytes)) << k.what;
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back, h)) << k.what;
  }
}

// M has no oneof whose members are scattered, so place_oneofs must leave libprotobuf's bytes
// exactly as they were.
TEST(Placement, MessagesWithoutAScatteredOneofKeepLibprotobufsBytes) {
  forms::M m;
  m.set_i32(1);
  m.set_s("s");
  m.mutable_inner()->set_a(2);
  m.add_ints(3);
  (*m.mutable_by_number())[4].set_s("v");
  m.set_p2(5);
  m.set_fx(6);
  EXPECT_EQ(wire::to_hex(placed(m)), wire::to_hex(m.SerializeAsString()));
}

}  // namespace
}  // namespace tarvex::testing
