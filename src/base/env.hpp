#pragma once
// Variables read when a request needs them, with the error table's answers for a missing
// or unreadable one.
#include <optional>
#include <string>
#include <string_view>

#include "base/status_error.hpp"

namespace tarvex::env {

// The value, or nullopt when the variable is unset or not valid UTF-8.
std::optional<std::string> get(const char* name);

enum class Secret { no, yes };

// The value, or code 14: "environment variable not found", or "environment variable was
// not valid unicode" followed, for a variable that is no secret, by ": " and the raw value
// quoted. A secret's value never reaches a message.
Expected<std::string> required(const char* name, Secret secret = Secret::no);

// `raw` in double quotes, readable whatever its bytes: quotes, backslashes and every code
// point that could break a line escaped, bytes that are not UTF-8 as \xHH.
std::string quoted(std::string_view raw);
void append_quoted(std::string& out, std::string_view raw);

}  // namespace tarvex::env
