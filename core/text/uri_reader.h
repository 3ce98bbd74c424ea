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
  std::string host;         // percent-decoded, ASCII letters lower-cased, IPv6 without brackets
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

// What UriWriter writes: scheme "://" [user information "@"] host [":" port]
// ["?" query] ["#" fragment]; share links have no path.
struct UriLink {
  std::string scheme;
  std::optional<std::string> userInfo;  // already encoded (see encodeUserInfoItem)
  std::string host;                     // as the user gave it; encoded by write()
  int port = 0;                         // left out when it is the scheme's default
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<std::string> fragment;  // plain text; encoded by write()
};

// The writing half of the reader above: every link it writes reads back through
// UriReader with the same host, port, query pairs and percent-decoded fragment.
class UriWriter {
 public:
  // Throws FormatError for a host the reader would refuse (control characters,
  // a ":" in anything but an IPv6 literal).
  static std::string write(const UriLink& link);

  // Host: IPv6 literals in brackets; names lower-cased, bytes outside the
  // registered-name set percent-encoded.
  static std::string encodeHost(std::string_view host);
  // HTML form data: letters, digits and "-._~" stay, a blank becomes "+",
  // everything else %XX of its UTF-8 bytes; an empty value is its name alone.
  static std::string formQuery(const std::vector<std::pair<std::string, std::string>>& pairs);
  static std::string encodeFormComponent(std::string_view text);
  // One item of the user information: letters, digits and "-_.!~*'()" stay.
  static std::string encodeUserInfoItem(std::string_view text);
  // A fragment: unreserved characters, sub-delimiters and ":@/?" stay. A "%"
  // is always escaped, so the name reads back exactly as it was written.
  static std::string encodeFragment(std::string_view text);

  // The RFC 3986 normalising forms, for links whose text other clients
  // compare: an existing "%XX" escape stays (hex digits upper-cased, or the
  // character itself when it is unreserved) and any other "%" becomes "%25".
  // User information: unreserved characters, sub-delimiters and ":" stay.
  static std::string encodeUserInfoKeepingEscapes(std::string_view text);
  // Fragment: unreserved characters, sub-delimiters and ":@/?" stay.
  static std::string encodeFragmentKeepingEscapes(std::string_view text);
  // One URI component as scripts encode it: letters, digits and "-_.!~*'()" stay.
  static std::string encodeComponent(std::string_view text) { return encodeUserInfoItem(text); }
};

}  // namespace zelk
