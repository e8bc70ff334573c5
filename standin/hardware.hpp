#pragma once
// Seeded hardware records: a fleet of devices that look like real ones (nested network
// interfaces included), and the demo endpoint, which nothing can create through the User
// service.
#include <string>

#include "records.hpp"

namespace tarvex::standin {

inline constexpr const char* kDemoEndpointId = "demo-endpoint";

// The demo endpoint: ssh over TCP port 22, created by `account_id`.
bool seed_demo_endpoint(Records& records, const std::string& account_id);

// One device type and `count` devices of it; `type_id` is set to the type's id.
bool seed_devices(Records& records, int count, std::string& type_id);

}  // namespace tarvex::standin
