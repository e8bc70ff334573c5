/*
 * Parses URL text into a Url, optionally resolved against a base Url, and serialises Urls back to
 * text. Parser::run first strips and repairs the input, then walks it byte by byte through a state
 * machine. Each state either consumes the byte or moves p back so the next state rereads it, and
 * collects text in a buffer that the host, port and path states turn into fields. Host text goes
 * through parse_host, which picks the IPv6, opaque, IPv4 or domain form and normalises it, with
 * domains passed through IDNA via libidn2. Errors come back as ParseError values, which message
 * and status_error turn into text and an INVALID_ARGUMENT StatusError.
 */
#include "base/url.hpp"

#include <idn2.h>

#include <array>
#include <cstdlib>
#include <limits>

#include "base/text.hpp"

namespace tarvex::url {
namespace {

// The position lookups return this for any index outside the input, so states treat end of input
// as one more character.
constexpr int kEof = -1;

bool alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(int c) { return c >= '0' && c <= '9'; }
bool hexdigit(int c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
// Expects a hexadecimal digit; callers check hexdigit first.
int hexval(int c) { return digit(c) ? c - '0' : (lower(static_cast<char>(c)) - 'a' + 10); }

// Schemes without a listed port, file included, yield nullopt.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// --- percent-encode sets ----------------------------------------------------------------

enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// The sets nest. Every set encodes the controls, DEL and all bytes above 0x7E, so each byte of a
// UTF-8 character is encoded on its own: "é" becomes "%C3%A9". Query adds space, quote, '#' and
// the angle brackets; SpecialQuery also adds the apostrophe; Path adds '?', backtick and braces to
// Query; Userinfo adds more delimiters to Path. Fragment stands apart.
bool in_set(unsigned char c, Set s) {
  if (c < 0x20 || c > 0x7e) return true;
  if (s == Set::C0) return false;
  if (s == Set::Fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (s == Set::Query) return query;
  if (s == Set::SpecialQuery) return query || c == '\'';
  bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
  if (s == Set::Path) return path;
  // Only Userinfo reaches here; the range '[' to '^' covers '[', backslash, ']' and '^'.
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}

void encode_byte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

void append_encoded(std::string& out, char c, Set s) {
  auto b = static_cast<unsigned char>(c);
  if (in_set(b, s))
    encode_byte(out, b);
  else
    out.push_back(c);
}

// --- hosts ------------------------------------------------------------------------------

bool forbidden_host(unsigned char c) {
  // NUL is tested separately because a string_view built from this literal stops before any NUL.
  static constexpr std::string_view kForbidden = "\t\n\r #/:<>?@[\\]^|";
  return c == 0 || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// Domains are checked after percent-decoding, and they also reject every C0 control, '%' and DEL.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7f; }

// A number of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal ("0x").
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  // An empty part is not a number, but "0x" alone leaves no digits and yields 0.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char ch : s) {
    int c = static_cast<unsigned char>(ch);
    int d;
    if (radix == 16 && hexdigit(c))
      d = hexval(c);
    else if (digit(c) && c - '0' < radix)
      d = c - '0';
    else
      return std::nullopt;
    // Anything this large fails later; saturate rather than wrap.
    if (v > (std::uint64_t{1} << 40)) continue;
    v = v * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
  }
  return v;
}

// Always returns at least one part: "a..b." gives "a", "", "b", "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Decides whether a host must be read as IPv4. After one trailing empty part is dropped, the last
// part must be all digits or a valid hex or octal number. "example.0x1f" qualifies, "example.com"
// does not, and an empty host never does.
bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool all = true;
    for (char c : last) all = all && digit(static_cast<unsigned char>(c));
    if (all) return true;
  }
  return ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part may fill (5 − part count) bytes: up to 2^32 for one part, 2^24 for two, 2^8 for
  // four. "127.1" puts 127 in the top byte and adds 1, which serialises as 127.0.0.1.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t v = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(v);
}

std::string serialize_ipv4(std::uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) + "." +
         std::to_string(v & 255);
}

// Reads up to eight 16-bit pieces. compress records the piece index where "::" stood, and the
// pieces read after it are moved to the end once the input runs out. A dotted IPv4 tail fills the
// last two pieces.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  // A leading colon must begin "::". Here piece and compress both become 1, and the final shift
  // still moves what follows into place.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" is rejected.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits make one piece. A fifth digit leaves the position on a hex digit,
    // which the separator check below rejects.
    while (length < 4 && hexdigit(at(p))) {
      value = value * 16 + static_cast<unsigned>(hexval(at(p)));
      ++p;
      ++length;
    }
    // A dot means the digits just read were the first IPv4 number, so the position rewinds to
    // reread them as decimal.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<size_t>(length);
      // The IPv4 tail needs two free pieces, so it cannot start past piece 6.
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != kEof) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (!digit(at(p))) return std::nullopt;
        while (digit(at(p))) {
          int n = at(p) - '0';
          // A number that starts with 0 and has more digits fails, so "01" is rejected and "0" is
          // accepted; any value that grows past 255 also fails.
          if (v4 == -1)
            v4 = n;
          else if (v4 == 0)
            return std::nullopt;
          else
            v4 = v4 * 10 + n;
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        a[static_cast<size_t>(piece)] = static_cast<std::uint16_t>(a[static_cast<size_t>(piece)] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    // A single colon separates pieces but may not end the input: "1:" fails, while "1::" ends
    // through the compression branch.
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    a[static_cast<size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces read after "::" to the end. For "1::2", piece is 3 and compress is 1, so one
  // swap puts 2 into piece 7 and leaves zeros between. Without "::", exactly eight pieces must
  // have been read.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[static_cast<size_t>(piece)], a[static_cast<size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return a;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && a[static_cast<size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  // Once the compressed run is written, its zero pieces are skipped until the first nonzero piece.
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[static_cast<size_t>(i)] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // A run at the start needs both colons; elsewhere the previous piece already wrote one.
      // [1,0,0,0,0,0,0,1] gives "[1::1]", and a run at the end gives "[1::]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    unsigned v = a[static_cast<size_t>(i)];
    char buf[4];
    int n = 0;
    do {
      buf[n++] = kHex[v & 15];
      v >>= 4;
    } while (v);
    while (n) out.push_back(buf[--n]);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// Domain to ASCII by UTS #46, non-transitional, without the STD3 rules. ASCII names need
// only their case folded.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // Pure-ASCII names skip libidn2 unless some label has the "xn--" prefix, so that such labels
  // still pass through it.
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  std::string out;
  if (ascii) {
    out.reserve(domain.size());
    for (char c : domain) out.push_back(lower(c));
    bool punycode = false;
    for (auto label : split_dots(out)) punycode = punycode || label.starts_with("xn--");
    if (!punycode) return out;
  }
  char* result = nullptr;
  int rc = idn2_to_ascii_8z(domain.c_str(), &result, IDN2_NONTRANSITIONAL);
  // Any return other than IDN2_OK becomes nullopt, which the caller reports as IdnaError.
  if (rc != IDN2_OK) return std::nullopt;
  out = result;
  // libidn2 allocated the result, so it is copied and then released through libidn2's own free
  // function.
  idn2_free(result);
  for (char& c : out) c = lower(c);
  return out;
}

struct Host {
  HostKind kind = HostKind::None;
  std::string text;
};

// Picks the host form in this order: bracketed IPv6, then opaque for non-special schemes, then a
// domain that may turn out to be IPv4.
std::variant<Host, ParseError> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return ParseError::InvalidIpv6Address;
    auto a = parse_ipv6(input.substr(1, input.size() - 2));
    if (!a) return ParseError::InvalidIpv6Address;
    return Host{HostKind::Ipv6, serialize_ipv6(*a)};
  }
  // Non-special schemes keep the host as written, percent-encoding only controls and non-ASCII
  // bytes; an empty result becomes an Empty host.
  if (opaque) {
    for (unsigned char c : input)
      if (forbidden_host(c)) return ParseError::InvalidDomainCharacter;
    std::string out;
    for (char c : input) append_encoded(out, c, Set::C0);
    return Host{out.empty() ? HostKind::Empty : HostKind::Opaque, std::move(out)};
  }
  // Percent-decoding comes first, so "%2F" becomes '/' and is caught by the forbidden-character
  // check that follows IDNA. Invalid UTF-8 produced by decoding becomes U+FFFD.
  std::string domain = text::utf8_lossy(text::percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ParseError::IdnaError;
  if (ascii->empty()) return ParseError::EmptyHost;
  for (unsigned char c : *ascii)
    if (forbidden_domain(c)) return ParseError::InvalidDomainCharacter;
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return ParseError::InvalidIpv4Address;
    return Host{HostKind::Ipv4, serialize_ipv4(*v4)};
  }
  return Host{HostKind::Domain, std::move(*ascii)};
}

// --- path helpers -----------------------------------------------------------------------

bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// A dot segment may be percent-encoded in either case, so "%2E" counts as ".".
bool single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }
bool double_dot(std::string_view s) { return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e"); }
// Accepts "C:" and "C|"; only the colon form counts as normalised.
bool drive_letter(std::string_view s) { return s.size() == 2 && alpha(s[0]) && (s[1] == ':' || s[1] == '|'); }
bool normalized_drive_letter(std::string_view s) { return s.size() == 2 && alpha(s[0]) && s[1] == ':'; }
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

}  // namespace

class Parser {
 public:
  static Parsed run(std::string_view raw, const Url* base);
};

Parsed Parser::run(std::string_view raw, const Url* base) {
  // Inputs longer than 2^32 − 1 bytes are refused before anything is copied.
  if (raw.size() > std::numeric_limits<std::uint32_t>::max()) return ParseError::Overflow;
  // Leading and trailing C0 controls and spaces go, and so do tabs and line breaks inside.
  size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string in;
  in.reserve(e - b);
  // Tab, CR and LF are removed anywhere. Invalid UTF-8 is then replaced by U+FFFD, so every later
  // per-byte encoding produces escapes of valid UTF-8.
  for (size_t i = b; i < e; ++i)
    if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') in.push_back(raw[i]);
  in = text::utf8_lossy(std::move(in));

  enum class S {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };
  Url url;
  S state = S::SchemeStart;
  std::string buffer;
  // at_seen and password_seen hold across several '@' in one authority; inside_brackets stops a
  // colon inside an IPv6 literal from starting the port.
  bool at_seen = false, inside_brackets = false, password_seen = false;
  // Positions are signed so p can be rewound to -1 or back before the host; at returns kEof for
  // any index outside the input.
  const long n = static_cast<long>(in.size());
  auto at = [&](long i) -> int {
    return i >= 0 && i < n ? static_cast<unsigned char>(in[static_cast<size_t>(i)]) : kEof;
  };
  auto shorten = [&] {
    if (url.scheme_ == "file" && url.segments_.size() == 1 && normalized_drive_letter(url.segments_[0])) return;
    if (!url.segments_.empty()) url.segments_.pop_back();
  };
  // Copies only the authority fields; the caller sets path, query and fragment.
  auto copy_authority = [&](const Url& from) {
    url.username_ = from.username_;
    url.password_ = from.password_;
    url.host_kind_ = from.host_kind_;
    url.host_ = from.host_;
    url.port_ = from.port_;
  };

  // Each pass reads c at p. A state that wants the next state to see the same byte decrements p,
  // so kEof may be fed more than once.
  for (long p = 0;; ++p) {
    int c = at(p);
    // Recomputed on every pass because some states change scheme_.
    bool special = is_special(url.scheme_);
    switch (state) {
      case S::SchemeStart:
        if (alpha(c)) {
          buffer.push_back(lower(static_cast<char>(c)));
          state = S::Scheme;
        } else {
          // Without a leading letter the whole input is relative and is reread from its start.
          state = S::NoScheme;
          --p;
        }
        break;

      case S::Scheme:
        if (alpha(c) || digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.scheme_ = std::move(buffer);
          buffer.clear();
          if (url.scheme_ == "file") {
            state = S::File;
          } else if (is_special(url.scheme_) && base && base->scheme_ == url.scheme_) {
            state = S::SpecialRelativeOrAuthority;
          } else if (is_special(url.scheme_)) {
            state = S::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = S::PathOrAuthority;
            ++p;
          } else {
            // Anything else, such as "mailto:x", has an opaque path.
            url.opaque_ = true;
            state = S::OpaquePath;
          }
        } else {
          buffer.clear();
          state = S::NoScheme;
          // Not a scheme after all: the buffer is dropped and p set to -1, so the increment
          // restarts at byte 0.
          p = -1;
        }
        break;

      case S::NoScheme:
        if (!base) return ParseError::RelativeUrlWithoutBase;
        // An opaque base accepts only a fragment-only reference, and "#x" keeps the base's path
        // and query.
        if (base->opaque_ && c != '#') return ParseError::RelativeUrlWithCannotBeABaseBase;
        if (base->opaque_) {
          url.scheme_ = base->scheme_;
          url.opaque_ = true;
          url.opaque_path_ = base->opaque_path_;
          url.query_ = base->query_;
          url.fragment_ = "";
          state = S::Fragment;
        } else if (base->scheme_ != "file") {
          state = S::Relative;
          --p;
        } else {
          state = S::File;
          --p;
        }
        break;

      case S::SpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state = S::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = S::Relative;
          --p;
        }
        break;

      case S::PathOrAuthority:
        if (c == '/') {
          state = S::Authority;
        } else {
          state = S::Path;
          --p;
        }
        break;

      case S::Relative:
        // The scheme is always the base's here, and special is refreshed so backslash handling
        // follows it.
        url.scheme_ = base->scheme_;
        special = is_special(url.scheme_);
        if (c == '/' || (special && c == '\\')) {
          state = S::RelativeSlash;
        } else {
          // Without a leading slash, the base's authority, path and query carry over. At end of
          // input the result is the base minus its fragment; '?' replaces the query and '#' keeps
          // it. Any other byte drops the query and the last segment, so "c" against "/a/b" gives
          // "/a/c".
          copy_authority(*base);
          url.segments_ = base->segments_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = "";
            state = S::Query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = S::Fragment;
          } else if (c != kEof) {
            url.query_.reset();
            shorten();
            state = S::Path;
            --p;
          }
        }
        break;

      case S::RelativeSlash:
        // Two slashes, of either kind for special schemes, start a new authority; a single slash
        // keeps the base's authority with an absolute path.
        if (special && (c == '/' || c == '\\')) {
          state = S::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = S::Authority;
        } else {
          copy_authority(*base);
          state = S::Path;
          --p;
        }
        break;

      case S::SpecialAuthoritySlashes:
        // The expected "//" is skipped when present. Otherwise p steps back, and the next state
        // skips any number of slashes or backslashes.
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        state = S::SpecialAuthorityIgnoreSlashes;
        break;

      case S::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = S::Authority;
          --p;
        }
        break;

      case S::Authority:
        if (c == '@') {
          if (at_seen) buffer.insert(0, "%40");
          at_seen = true;
          for (char ch : buffer) {
            if (ch == ':' && !password_seen) {
              password_seen = true;
              continue;
            }
            append_encoded(password_seen ? url.password_ : url.username_, ch, Set::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          // An '@' with nothing after it leaves no host.
          if (at_seen && buffer.empty()) return ParseError::EmptyHost;
          // Rewinds so the Host state rereads host and port from their start. For "u@h/", the
          // buffer is "h", p moves back two to '@', and the increment lands on 'h'.
          p -= static_cast<long>(buffer.size()) + 1;
          buffer.clear();
          state = S::Host;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case S::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return ParseError::EmptyHost;
          auto h = parse_host(buffer, !special);
          if (auto* err = std::get_if<ParseError>(&h)) return *err;
          url.host_kind_ = std::get<Host>(h).kind;
          url.host_ = std::move(std::get<Host>(h).text);
          buffer.clear();
          state = S::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return ParseError::EmptyHost;
          auto h = parse_host(buffer, !special);
          if (auto* err = std::get_if<ParseError>(&h)) return *err;
          url.host_kind_ = std::get<Host>(h).kind;
          url.host_ = std::move(std::get<Host>(h).text);
          buffer.clear();
          state = S::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case S::Port:
        if (digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            unsigned long v = 0;
            for (char d : buffer) {
              v = v * 10 + static_cast<unsigned>(d - '0');
              // Checked after every digit, so a long run of digits cannot overflow.
              if (v > 65535) return ParseError::InvalidPort;
            }
            if (default_port(url.scheme_) == v)
              url.port_.reset();
            else
              url.port_ = static_cast<std::uint16_t>(v);
            buffer.clear();
          }
          state = S::PathStart;
          --p;
        } else {
          // Any other byte in the port, letters included, is an error.
          return ParseError::InvalidPort;
        }
        break;

      case S::File:
        url.scheme_ = "file";
        url.host_kind_ = HostKind::Empty;
        url.host_.clear();
        if (c == '/' || c == '\\') {
          state = S::FileSlash;
        } else if (base && base->scheme_ == "file") {
          url.host_kind_ = base->host_kind_;
          url.host_ = base->host_;
          url.segments_ = base->segments_;
          url.query_ = base->query_;
          if (c == '?') {
            url.query_ = "";
            state = S::Query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = S::Fragment;
          } else if (c != kEof) {
            url.query_.reset();
            // A relative file reference that starts with a drive letter discards the whole base
            // path instead of only its last segment.
            if (!starts_with_drive_letter(std::string_view(in).substr(static_cast<size_t>(p))))
              shorten();
            else
              url.segments_.clear();
            state = S::Path;
            --p;
          }
        } else {
          state = S::Path;
          --p;
        }
        break;

      case S::FileSlash:
        if (c == '/' || c == '\\') {
          state = S::FileHost;
        } else {
          if (base && base->scheme_ == "file") {
            url.host_kind_ = base->host_kind_;
            url.host_ = base->host_;
            if (!starts_with_drive_letter(std::string_view(in).substr(static_cast<size_t>(p))) &&
                !base->segments_.empty() && normalized_drive_letter(base->segments_[0]))
              url.segments_.push_back(base->segments_[0]);
          }
          state = S::Path;
          --p;
        }
        break;

      case S::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (drive_letter(buffer)) {
            state = S::Path;
          } else if (buffer.empty()) {
            url.host_kind_ = HostKind::Empty;
            url.host_.clear();
            state = S::PathStart;
          } else {
            auto h = parse_host(buffer, false);
            if (auto* err = std::get_if<ParseError>(&h)) return *err;
            Host& host = std::get<Host>(h);
            // "localhost" is stored as an empty host.
            if (host.text == "localhost") host = Host{HostKind::Empty, ""};
            url.host_kind_ = host.kind;
            url.host_ = std::move(host.text);
            buffer.clear();
            state = S::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case S::PathStart:
        // For special schemes, one leading slash or backslash is consumed here and the Path state
        // sees the rest.
        if (special) {
          state = S::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query_ = "";
          state = S::Query;
        } else if (c == '#') {
          url.fragment_ = "";
          state = S::Fragment;
        } else if (c != kEof) {
          state = S::Path;
          if (c != '/') --p;
        }
        break;

      case S::Path:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          bool slash = c == '/' || (special && c == '\\');
          // ".." removes the last segment. At the end of the path it adds an empty segment so the
          // result stays a directory: "/a/b/.." gives "/a/".
          if (double_dot(buffer)) {
            shorten();
            if (!slash) url.segments_.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            url.segments_.emplace_back();
          } else if (!single_dot(buffer)) {
            // A first file segment written "C|" becomes "C:".
            if (url.scheme_ == "file" && url.segments_.empty() && drive_letter(buffer)) buffer[1] = ':';
            url.segments_.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url.query_ = "";
            state = S::Query;
          } else if (c == '#') {
            url.fragment_ = "";
            state = S::Fragment;
          }
        } else {
          // Bytes are encoded as they arrive, so the dot checks compare encoded text; that is why
          // "%2e" is matched as a dot.
          append_encoded(buffer, static_cast<char>(c), Set::Path);
        }
        break;

      case S::OpaquePath:
        if (c == '?') {
          url.query_ = "";
          state = S::Query;
        } else if (c == '#') {
          url.fragment_ = "";
          state = S::Fragment;
        } else if (c != kEof) {
          // Opaque paths encode only controls and non-ASCII bytes.
          append_encoded(url.opaque_path_, static_cast<char>(c), Set::C0);
        }
        break;

      case S::Query:
        if (c == kEof || c == '#') {
          // The query is gathered raw and encoded at its end; for special schemes the apostrophe
          // is encoded too.
          Set set = special ? Set::SpecialQuery : Set::Query;
          for (char ch : buffer) append_encoded(*url.query_, ch, set);
          buffer.clear();
          if (c == '#') {
            url.fragment_ = "";
            state = S::Fragment;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case S::Fragment:
        if (c != kEof) append_encoded(*url.fragment_, static_cast<char>(c), Set::Fragment);
        break;
    }
    // Stops only once end of input is reached without a rewind; a state that stepped back at kEof
    // sees it again.
    if (c == kEof && p >= n) break;
  }
  return url;
}

std::string_view message(ParseError e) {
  switch (e) {
    case ParseError::EmptyHost: return "empty host";
    case ParseError::IdnaError: return "invalid international domain name";
    case ParseError::InvalidPort: return "invalid port number";
    case ParseError::InvalidIpv4Address: return "invalid IPv4 address";
    case ParseError::InvalidIpv6Address: return "invalid IPv6 address";
    case ParseError::InvalidDomainCharacter: return "invalid domain character";
    case ParseError::RelativeUrlWithoutBase: return "relative URL without a base";
    case ParseError::RelativeUrlWithCannotBeABaseBase: return "relative URL with a cannot-be-a-base base";
    case ParseError::SetHostOnCannotBeABaseUrl: return "a cannot-be-a-base URL doesn\u2019t have a host to set";
    case ParseError::Overflow: return "URLs more than 4 GB are not supported";
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

StatusError status_error(ParseError e) {
  // Every parse error maps to INVALID_ARGUMENT with the message text.
  return StatusError(grpc::StatusCode::INVALID_ARGUMENT, std::string(message(e)));
}

// The explicit port comes first, then the scheme's default, else nullopt.
std::optional<std::uint16_t> Url::port_or_default() const { return port_ ? port_ : default_port(scheme_); }

std::string Url::path() const {
  if (opaque_) return opaque_path_;
  std::string out;
  for (auto& s : segments_) {
    out.push_back('/');
    out.append(s);
  }
  return out;
}

std::string Url::request_target() const {
  std::string out = path();
  // An empty path becomes "/", and a present but empty query still writes "?".
  if (out.empty()) out.push_back('/');
  if (query_) {
    out.push_back('?');
    out.append(*query_);
  }
  return out;
}

std::string Url::serialize() const {
  std::string out = scheme_;
  out.push_back(':');
  if (host_kind_ != HostKind::None) {
    out.append("//");
    // Userinfo is written only when a username or password is set, and the colon only with a
    // password.
    if (!username_.empty() || !password_.empty()) {
      out.append(username_);
      if (!password_.empty()) {
        out.push_back(':');
        out.append(password_);
      }
      out.push_back('@');
    }
    out.append(host_);
    if (port_) {
      out.push_back(':');
      out.append(std::to_string(*port_));
    }
  } else if (!opaque_ && segments_.size() > 1 && segments_[0].empty()) {
    out.append("/.");
  }
  out.append(path());
  if (query_) {
    out.push_back('?');
    out.append(*query_);
  }
  if (fragment_) {
    out.push_back('#');
    out.append(*fragment_);
  }
  return out;
}

void Url::append_query_pair(std::string_view name, std::string_view value) {
  // Creates the query if it is absent, and writes '&' only after existing text.
  if (!query_) query_.emplace();
  if (!query_->empty()) query_->push_back('&');
  query_->append(form_urlencode(name));
  query_->push_back('=');
  query_->append(form_urlencode(value));
}

// Without a base, a relative input fails with RelativeUrlWithoutBase.
Parsed parse(std::string_view input) { return Parser::run(input, nullptr); }
Parsed parse(std::string_view input, const Url& base) { return Parser::run(input, &base); }

// Keeps ASCII letters, digits and * - . _, writes a space as '+', and percent-encodes every other
// byte in capitals: "a b&c" gives "a+b%26c".
std::string form_urlencode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (alpha(c) || digit(c) || c == '*' || c == '-' || c == '.' || c == '_')
      out.push_back(ch);
    else if (c == ' ')
      out.push_back('+');
    else
      encode_byte(out, c);
  }
  return out;
}

// Joins the pairs with '&', each written as name=value with both parts form-encoded.
std::string form_urlencoded(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  for (auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out.append(form_urlencode(k));
    out.push_back('=');
    out.append(form_urlencode(v));
  }
  return out;
}

}  // namespace tarvex::url
