#pragma once

// The identifier URLs the plug-in and the assistant exchange: scheme "://" host "/" path,
// optionally with a query and a fragment. Parsing is lenient about what a path holds and
// strict about structure: a text without a valid scheme is no URL.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class QDURL {
 public:
  // Parses a URL text as written (percent escapes kept). nullopt when the text has no
  // valid scheme or holds characters a URL cannot carry (controls, spaces, non-ASCII).
  static std::optional<QDURL> parse(std::string_view text);

  // Builds "scheme://host" + path, escaping in the path what a URL path cannot hold
  // (a "%" included), as any path text is escaped when put into a URL.
  static QDURL fromComponents(std::string_view scheme, std::string_view host,
                            std::string_view decodedPath);

  const std::string& scheme() const { return scheme_; }
  // nullopt when the URL has no authority ("scheme:opaque"); an empty host is "".
  const std::optional<std::string>& host() const { return host_; }
  // The path as written, and percent-decoded (an escape that does not decode leaves the
  // text as written).
  const std::string& escapedPath() const { return path_; }
  std::string path() const;
  // The last component of the decoded path; "/" for the root path, "" for no path.
  std::string lastPathComponent() const;
  const std::string& absoluteString() const { return text_; }
  std::string description() const { return text_; }

  bool operator==(const QDURL& other) const { return text_ == other.text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::optional<std::string> host_;
  std::string path_;
};

// Percent-decoding of a whole text; nullopt when an escape is malformed or decodes to
// bytes that are not UTF-8.
std::optional<std::string> QDPercentDecode(std::string_view text);
// Escapes every byte outside the URL path character set, and "/" when asked.
std::string QDPercentEncodePath(std::string_view text, bool escapeSlash);

// Reads a signed 64-bit decimal as the platform's integer reading of a text does:
// leading white space, an optional sign, digits up to the first other character; no
// digits read as 0 and an overflow as the nearest limit.
int64_t QDLongLongValue(std::string_view text);

