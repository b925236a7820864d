/*
 * Splits an absolute URL into scheme, host, path and query by searching for delimiters, and joins
 * them again. The path functions work on the path that parse() stored and leave percent escapes as
 * they are. User info, port and fragment are dropped in parsing, so string() cannot give them
 * back.
 */
#include "platform/store/url.h"

#include <cctype>

namespace platform::store {

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower needs a value in unsigned char range, and a plain char may be negative.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

std::optional<URLComponents> URLComponents::parse(std::string_view text) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  for (char c : text) {
    // Refuses spaces and control characters anywhere in the text, even in the fragment.
    if (static_cast<unsigned char>(c) <= 0x20) return std::nullopt;
  }
  URLComponents u;
  u.scheme = lower(scheme);
  std::string_view rest = text.substr(colon + 1);
  // The fragment goes first, because a '?' after '#' belongs to it and starts no query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // User info goes before the port since it may hold a colon itself: "u:p@h:443" becomes
    // "h:443", then "h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (size_t port = authority.rfind(':'); port != std::string_view::npos) authority = authority.substr(0, port);
    u.host = lower(authority);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  u.path = std::string(rest);
  return u;
}

std::vector<std::string> URLComponents::pathComponents() const {
  std::vector<std::string> parts;
  size_t start = 0;
  // After a trailing slash start equals the size; the empty part found there is skipped.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty()) parts.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

std::optional<std::string> URLComponents::lastPathComponent() const {
  auto parts = pathComponents();
  if (parts.empty()) return std::nullopt;
  return parts.back();
}

std::string URLComponents::string() const {
  std::string s = scheme + "://" + host + path;
  if (!query.empty()) s += "?" + query;
  return s;
}

}  // namespace platform::store
