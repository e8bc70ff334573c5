#include "log/log.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace tarvex::log {
namespace {

struct Directive {
  std::string prefix;
  Level level;
};

std::vector<Directive> g_directives;
bool g_systemd = false;
bool g_color = false;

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
  return best && level <= best->level;
}

bool breaks_line(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029; }

std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& c) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) {
    c = lead;
    return 1;
  }
  const std::size_t n = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
  if (lead < 0xc2 || lead > 0xf4 || s.size() - i < n) return 0;
  c = lead & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((at(k) & 0xc0) != 0x80) return 0;
    c = c << 6 | (at(k) & 0x3f);
  }
  // No overlong form, surrogate, or code point past U+10FFFF.
  if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10ffff)) || (c >= 0xd800 && c <= 0xdfff)) return 0;
  return n;
}

void append_code_point(std::string& out, char32_t c) {
  char digits[8];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[c & 15];
    c >>= 4;
  } while (c);
  out.append("\\u{");
  while (n) out.push_back(digits[--n]);
  out.push_back('}');
}

std::string escape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte >= 0x20 && byte < 0x7f) {
      out.push_back(static_cast<char>(byte));
      ++i;
      continue;
    }
    char32_t c = 0;
    const std::size_t n = utf8_at(value, i, c);
    if (n == 1 && c == '\n') {
      out.append("\\n");
    } else if (n == 1 && c == '\r') {
      out.append("\\r");
    } else if (n == 1 && c == '\t') {
      out.append("\\t");
    } else if (n <= 1) {
      // A byte outside UTF-8 too: a reader of another encoding could take 0x85 for a line
      // end, or 0x9b for the start of a control sequence.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", byte);
      out.append(buf);
    } else if (breaks_line(c)) {
      append_code_point(out, c);
    } else {
      out.append(value.substr(i, n));
    }
    i += n == 0 ? 1 : n;
  }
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
    std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%SZ ", &tm);
    line.append(ts);
  }
  if (g_color) line.append(level_color(level));
  line.append(level_name(level));
  if (g_color) line.append("\x1b[0m");
  line.push_back(' ');
  line.append(target);
  line.append("] ");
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
  while (n > 0) {
    ssize_t w = ::write(2, p, n);
    if (w <= 0) break;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void entry(std::string_view target, std::string_view name) {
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
