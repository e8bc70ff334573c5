#pragma once
// What every handler receives: copies of the two channels opened at start-up.
#include "backend/client.hpp"

namespace tarvex {

struct AppState {
  backend::Channel store_channel;
  backend::Channel user_channel;
};

}  // namespace tarvex
