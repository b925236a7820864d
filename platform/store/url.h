#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::store {

// The parts of an absolute URL ("scheme://host/path?query#fragment"), not resolved against
// any base. Parsing never fails on odd text: what cannot be read as a URL yields nullopt.
struct URLComponents {
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::string path;    // as written, starting with '/' when not empty
  std::string query;

  static std::optional<URLComponents> parse(std::string_view text);
  // The path's components without empty ones ("/a//b/" gives "a", "b").
  std::vector<std::string> pathComponents() const;
  // nullopt when the path has no component at all.
  std::optional<std::string> lastPathComponent() const;
  std::string string() const;
};

}  // namespace platform::store
