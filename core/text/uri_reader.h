#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelk {

// The parts of a share-link URI. Views point into the text given to read(),
// which must outlive them.
struct UriParts {
  std::string_view scheme;
  std::string_view userInfo;  // still percent-encoded
  bool hasUserInfo = false;
  std::string host;  // percent-decoded, ASCII letters lower-cased, IPv6 without brackets
  std::optional<int> port;  // the explicit port; absent when missing or 0
  std::string_view path;
  std::string_view query;
  bool hasQuery = false;
  std::string_view fragment;  // as written
  bool hasFragment = false;
};

// Reads RFC 3986 URIs the way share links are written in the wild. QUrl is not
// used because it silently repairs what links must not get away with (it
// accepts out-of-range ports and unbracketed IPv6 hosts in tolerant mode) and
// rewrites parts we need as written. Here the host must be a valid reg-name or
// a bracketed IPv6 literal, the port 0-65535 digits, and control characters may
// not appear in the authority; path, query and fragment are taken as written
// (non-ASCII names and blanks in fragments are common). Throws FormatError.
class UriReader {
 public:
  static UriParts read(std::string_view text);

  // Query read as HTML form data: pairs split at "&", name and value at the
  // first "=", both percent-decoded with "+" as a blank; a pair without "="
  // has the empty value; empty pairs and pairs with an empty name before "="
  // are skipped. Throws FormatError on a malformed escape.
  static std::vector<std::pair<std::string, std::string>> formPairs(std::string_view query);
};

}  // namespace zelk
