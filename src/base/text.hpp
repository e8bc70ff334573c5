#pragma once
// Percent-decoding and UTF-8 repair, shared by the path id and the query parser.
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::text {

// Each "%" with two hexadecimal digits becomes that byte; anything else stays as it is.
std::string percent_decode(std::string_view s);

// Invalid UTF-8 replaced by U+FFFD, one per maximal invalid subsequence.
std::string utf8_lossy(std::string s);

bool valid_utf8(std::string_view s);

}  // namespace tarvex::text
