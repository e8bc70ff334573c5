#pragma once

// Compact JSON output primitives. Everything appends to a caller-owned buffer; nothing
// here allocates beyond growing that buffer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/buffer.hpp"

namespace tarvex::json {

// A JSON string: quote, backslash, \b \f \n \r \t escaped, other bytes below 0x20 as
// \u00xx, everything else (DEL and non-ASCII included) unchanged.
void write_string(std::string& out, std::string_view s);
void write_string(Buffer& out, std::string_view s);

// Shortest text that reads back to the same value, at least one digit after the point,
// exponent form outside [1e-5, 1e16) for doubles and [1e-6, 1e13) for floats.
// Finite values only.
void append_double(std::string& out, double v);
// As above; NaN and the infinities become null.
void write_double(std::string& out, double v);
void write_float(std::string& out, float v);

void write_uint(std::string& out, std::uint64_t v);
// 64-bit integers travel as strings of digits.
void write_uint_as_string(std::string& out, std::uint64_t v);
void write_int_as_string(std::string& out, std::int64_t v);

// Standard alphabet with "=" padding, in quotes.
void write_base64(std::string& out, std::string_view bytes);

// RFC 3339 in UTC with "+00:00", the fraction in 0, 3, 6 or 9 digits. On failure
// returns the text and leaves `out` as it was.
std::optional<std::string_view> write_timestamp(std::string& out, std::int64_t seconds,
                                                std::int32_t nanos);

// google.protobuf.Any: {"typeUrl":...,"value":...}, each key only when not empty.
void write_any(std::string& out, std::string_view type_url, std::string_view value);

}  // namespace tarvex::json
