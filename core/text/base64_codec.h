#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelk::base64 {

// Our own codec rather than QByteArray::fromBase64: Qt skips characters outside
// the alphabet and tolerates broken padding, which would let line noise, white
// space or a truncated payload pass as a link. These decoders refuse them.

// Standard alphabet, length a multiple of 4, at most two "=" and only at the end.
std::optional<std::string> decodeStrict(std::string_view text);

// Either alphabet (standard or URL-safe), padding optional; when "=" is present
// the padded length must be a multiple of 4.
std::optional<std::string> decodeAny(std::string_view text);

// Base64 text as share links carry it: URL-safe symbols mapped to standard
// ones, "=" appended up to a multiple of 4, then decodeStrict and UTF-8.
// On failure `error` (when given) names the step that refused.
std::optional<std::string> decodeLinkText(std::string_view text, std::string* error = nullptr);

std::string encode(std::string_view bytes);             // standard, padded
std::string encodeUrlNoPad(std::string_view bytes);     // URL-safe, unpadded

}  // namespace zelk::base64
