/*
 * Parses, builds and takes apart URLs without a system URL class, and reads integers leniently
 * from text. A QDURL keeps its path percent-encoded and decodes it on each read, while the host is
 * stored decoded. Parsing rejects malformed escapes up front, so later decoding can fail only on
 * bytes that are not UTF-8, and the callers then fall back to the encoded text. The encoder and
 * decoder are shared by all of these steps.
 */
#include "plugins/assistant-media/QDAssistantURL.h"

#include <cctype>
#include <limits>

namespace {

// The cast matters: passing a negative char to the cctype functions is undefined.
bool isSchemeStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool isSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// Unreserved, sub-delimiters, ":" and "@": what a path segment may hold as it stands.
bool isPathChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=': case ':': case '@':
      return true;
    default:
      return false;
  }
}

// Returns -1 for anything that is not a hex digit, which callers test before using the value.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isValidUTF8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) { ++i; continue; }
    // The lead byte gives the number of continuation bytes and the top bits of the code point. E2
    // 82 AC starts with n = 1 + 1 and cp = 2, then grows to 0x82 and to 0x20AC.
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    for (size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond the Unicode range are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

std::optional<QDURL> QDURL::parse(std::string_view text) {
  if (text.empty() || !isSchemeStart(text[0])) return std::nullopt;
  for (char c : text) {
    // Spaces, control characters and non-ASCII bytes must arrive percent-encoded; raw ones make
    // the text no URL.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return std::nullopt;
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(text[i])) return std::nullopt;
  }
  // A malformed escape anywhere makes the text no URL.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // Written as a subtraction from size, which cannot wrap because i is below it. An escape
      // needs three characters, so "%4" at the end fails.
      if (text.size() - i < 3) return std::nullopt;
      if (hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) return std::nullopt;
    }
  }

  QDURL url;
  url.text_ = std::string(text);
  url.scheme_ = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  const size_t end = rest.find_first_of("?#");
  std::string_view hierarchy = rest.substr(0, end);
  // Without "//" there is no authority, and everything up to "?" or "#" is the path.
  if (hierarchy.substr(0, 2) == "//") {
    hierarchy.remove_prefix(2);
    const size_t slash = hierarchy.find('/');
    std::string_view authority = hierarchy.substr(0, slash);
    hierarchy = slash == std::string_view::npos ? std::string_view() : hierarchy.substr(slash);
    // Strips user information up to the last "@", so "u@h:80" becomes "h:80" here and "h" once the
    // port is cut.
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    // A port ends the host, unless the colon is inside a bracketed address.
    const size_t portColon = authority.rfind(':');
    // In "[::1]:80" no bracket follows the last colon, so the port is cut. In "[::1]" one does,
    // and the address stays whole.
    if (portColon != std::string_view::npos && authority.find(']', portColon) == std::string_view::npos) {
      authority = authority.substr(0, portColon);
    }
    auto host = QDPercentDecode(authority);
    url.host_ = host ? *host : std::string(authority);
  }
  url.path_ = std::string(hierarchy);
  return url;
}

// Takes unencoded parts and does not check the scheme. No slash is added between host and path, so
// decodedPath has to bring its own. In the text a slash inside the host is escaped, which keeps it
// from being read as the start of the path.
QDURL QDURL::fromComponents(std::string_view scheme, std::string_view host,
                            std::string_view decodedPath) {
  QDURL url;
  url.scheme_ = std::string(scheme);
  url.host_ = std::string(host);
  url.path_ = QDPercentEncodePath(decodedPath, false);
  url.text_ = url.scheme_ + "://" + QDPercentEncodePath(host, true) + url.path_;
  return url;
}

std::string QDURL::path() const {
  auto decoded = QDPercentDecode(path_);
  return decoded ? *decoded : path_;
}

// Works on the decoded path and ignores trailing slashes: "/a/b//" gives "b" and "/" gives "/". An
// escaped slash counts as a separator too, so "/a%2Fb" gives "b".
std::string QDURL::lastPathComponent() const {
  std::string p = path();
  if (p.empty()) return p;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return p;
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// All or nothing: one bad escape, or a result that is not UTF-8 such as that of "%FF", yields
// nullopt. The check runs on the finished bytes because one character may span several escapes.
std::optional<std::string> QDPercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (text.size() - i < 3) return std::nullopt;
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!isValidUTF8(out)) return std::nullopt;
  return out;
}

// Works byte by byte and also escapes "%", so the input must not be encoded yet: "%20" would
// become "%2520".
std::string QDPercentEncodePath(std::string_view text, bool escapeSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isPathChar(c) || (c == '/' && !escapeSlash)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Never fails: leading space and one sign are accepted, reading stops at the first non-digit, and
// text without digits gives 0. "42abc" is 42, and values out of range are clamped to the nearest
// limit.
int64_t QDLongLongValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate the magnitude as unsigned so that the most negative value fits.
  constexpr uint64_t kPositiveLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const uint64_t limit = negative ? kPositiveLimit + 1 : kPositiveLimit;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tests before multiplying, so the magnitude cannot wrap. With the positive limit ending in
    // 807, a magnitude of 922337203685477580 accepts the digit 7 but overflows on 8.
    if (overflow || magnitude > (limit - digit) / 10) {
      overflow = true;
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (overflow) return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  // The magnitude of the smallest value does not fit in int64_t, so it is returned directly
  // instead of being negated.
  if (negative) return magnitude == kPositiveLimit + 1 ? std::numeric_limits<int64_t>::min()
                                                       : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}
