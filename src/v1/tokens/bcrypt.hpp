#pragma once
// Password checks against stored bcrypt hashes.
#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

namespace tarvex::v1::tokens::bcrypt {

struct Verdict {
  bool usable = false;  // the hash could be used; otherwise `fault` names the kind of fault
  bool match = false;
  std::string fault;  // never holds any part of the hash
};

// Blocking: costs as much time as the hash's cost factor asks for.
Verdict verify(std::string_view password, std::string_view hash);

// The same on a thread beside the workers, so a sign-in does not stall every other
// request of its worker; resumes on the caller's executor.
boost::asio::awaitable<Verdict> verify_off_loop(std::string password, std::string hash);

}  // namespace tarvex::v1::tokens::bcrypt
