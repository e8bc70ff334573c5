/*
 * Formats log lines and writes them to standard error, filtered by target and level. init must run
 * first: it fills the directive list and colour flag that enabled and write read, and until then
 * no directive exists, so enabled refuses everything. Each line is built in full, as bracketed
 * timestamp, level and target, then the indented message and escaped key=value fields, and sent in
 * one write loop.
 */
#include "log/log.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/text.hpp"

namespace tarvex::log {
namespace {

// One filter rule: targets starting with prefix are written up to and including level.
struct Directive {
  std::string prefix;
  Level level;
};

std::vector<Directive> g_directives;
bool g_systemd = false;
bool g_color = false;

// Matches case-insensitively by setting bit 0x20 on each input byte, so "WARN" and "Warn" both
// give Level::Warn; lengths must match exactly.
bool parse_level(std::string_view s, Level& out) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"error", Level::Error}, {"warn", Level::Warn},   {"info", Level::Info},
      {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (auto& [n, l] : kNames) {
    if (s.size() != n.size()) continue;
    bool eq = true;
    for (size_t i = 0; i < s.size(); ++i)
      if ((s[i] | 0x20) != n[i]) eq = false;
    if (eq) {
      out = l;
      return true;
    }
  }
  return false;
}

const char* level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN ";
    case Level::Info: return "INFO ";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only for a Level value outside the five named ones.
  return "?????";
}

const char* level_color(Level l) {
  switch (l) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

// Line breaks of our own messages continue on lines indented by four blanks.
void append_indented(std::string& out, std::string_view s) {
  for (char c : s) {
    out.push_back(c);
    if (c == '\n') out.append("    ");
  }
}

}  // namespace

// Clears first, so a second call replaces the rules rather than adding to them.
void init(bool systemd) {
  g_systemd = systemd;
  g_directives.clear();
  if (const char* f = std::getenv(kFilterVar)) {
    std::string_view rest(f);
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view d = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      auto eq = d.find('=');
      Level l;
      // Rules without '=' or with an unknown level are dropped silently: "http=debug,db,x=loud"
      // keeps only http at Debug. rest has already moved on, so continue cannot loop.
      if (eq == std::string_view::npos) continue;
      if (!parse_level(d.substr(eq + 1), l)) continue;
      g_directives.push_back({std::string(d.substr(0, eq)), l});
    }
  }
  const char* c = std::getenv(kColorVar);
  if (c && std::strcmp(c, "always") == 0)
    g_color = true;
  else if (c && std::strcmp(c, "never") == 0)
    g_color = false;
  else
    g_color = ::isatty(2) == 1;
}

bool enabled(Level level, std::string_view target) {
  // The longest matching prefix decides; a target no directive names is not written.
  const Directive* best = nullptr;
  for (auto& d : g_directives)
    if (target.starts_with(d.prefix) && (!best || d.prefix.size() > best->prefix.size())) best = &d;
  // Levels run from Error=1 to Trace=5, so a rule admits its level and every more severe one; with
  // "http=warn", Error and Warn pass and Info does not. For target "http.tls.x", "http.tls" beats
  // "http".
  return best && level <= best->level;
}

// A log line's own form: a tab or line break by its letter, every other control as the byte
// it is, in uppercase hexadecimal; the log readers already take lines in this form.
constexpr text::EscapeForm kLineForm{true, "\n\r\t"};

std::string escape(std::string_view value) {
  std::string out;
  text::append_escaped(out, value, kLineForm);
  return out;
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  std::string line;
  line.reserve(64 + target.size() + message.size());
  line.push_back('[');
  if (!g_systemd) {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char ts[32];
    // The trailing space separates the timestamp from the level; the text is 21 bytes, within ts.
    std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%SZ ", &tm);
    line.append(ts);
  }
  if (g_color) line.append(level_color(level));
  line.append(level_name(level));
  if (g_color) line.append("\x1b[0m");
  line.push_back(' ');
  line.append(target);
  line.append("] ");
  // The message is indented but not escaped; only field values go through escape.
  append_indented(line, message);
  for (auto& [k, v] : fields) {
    line.push_back(' ');
    line.append(k);
    line.push_back('=');
    line.append(escape(v));
  }
  line.push_back('\n');
  // One write per line, so lines of different workers never interleave.
  const char* p = line.data();
  size_t n = line.size();
  // Repeats after partial writes; on an error or zero-byte write the rest of the line is dropped.
  while (n > 0) {
    ssize_t w = ::write(2, p, n);
    if (w <= 0) break;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void entry(std::string_view target, std::string_view name) {
  // Checked before building the message, so no string is allocated when tracing is off.
  if (!enabled(Level::Trace, target)) return;
  std::string m(name);
  m.append("()");
  write(Level::Trace, target, m);
}

void entry(std::string_view target, std::string_view name, std::string_view arg) {
  if (!enabled(Level::Trace, target)) return;
  std::string m(name);
  m.push_back('(');
  m.append(escape(arg));
  m.push_back(')');
  write(Level::Trace, target, m);
}

}  // namespace tarvex::log
