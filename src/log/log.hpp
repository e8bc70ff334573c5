#pragma once
// Our own logger: the line form and target filter are part of the system's contract.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tarvex::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

// The environment variable the filter is read from; start-up overwrites it from the flags.
inline constexpr const char* kFilterVar = "TARVEX_LOG";
// "always", "never" or unset (colour only on a terminal).
inline constexpr const char* kColorVar = "TARVEX_LOG_COLOR";

// Reads the filter ("prefix=level[,prefix=level...]") and the colour setting from the
// environment. With `systemd` the lines carry no timestamp.
void init(bool systemd);

bool enabled(Level level, std::string_view target);

using Field = std::pair<std::string_view, std::string_view>;
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// Outside input put into a line (a path id, a user name, a header) so that it can neither
// end the line nor start a terminal control: "\n", "\r", "\t"; "\xHH" for the other C0
// controls, DEL and every byte that is not UTF-8; "\u{85}" for a code point that breaks a
// line. Everything printable stays as it is.
std::string escape(std::string_view value);

inline void error(std::string_view target, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Error, target)) write(Level::Error, target, m, f);
}
inline void warn(std::string_view target, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Warn, target)) write(Level::Warn, target, m, f);
}
inline void info(std::string_view target, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Info, target)) write(Level::Info, target, m, f);
}
inline void debug(std::string_view target, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Debug, target)) write(Level::Debug, target, m, f);
}
inline void trace(std::string_view target, std::string_view m, std::initializer_list<Field> f = {}) {
  if (enabled(Level::Trace, target)) write(Level::Trace, target, m, f);
}

// The TRACE entry line of a handler: "name()" or "name(" + id + ")".
void entry(std::string_view target, std::string_view name);
void entry(std::string_view target, std::string_view name, std::string_view arg);

}  // namespace tarvex::log
