#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelk::freecrypto {

// The primitives of the free-subscription channel, on OpenSSL 3. Bytes travel
// as std::string.

// HMAC-SHA256 of `text` under `key`: 32 bytes.
std::string mac(std::string_view key, std::string_view text);
// SHA-256 in lower-case hexadecimal (64 characters).
std::string sha256Hex(std::string_view bytes);
// `count` bytes from the secure random source; throws when it has none.
std::string randomBytes(int count);

// Base64url without "=".
std::string encode(std::string_view bytes);
// Base64url, with or without its "=" padding. Anything outside the URL-safe
// alphabet, a length no encoder makes, or misplaced "=" gives none.
std::optional<std::string> decode(std::string_view text);
// The same into `out`, which has room for three bytes per four characters
// and may be `text` itself; the number of bytes written, or none.
std::optional<std::size_t> decodeInto(std::string_view text, char* out);

// AES-256-GCM: `sealed` is the ciphertext followed by its 16-byte tag. Throws
// std::runtime_error "Encrypted subscription failed authentication" when the
// tag does not match.
std::string openAesGcm(std::string_view key, std::string_view iv, std::string_view sealed,
                       std::string_view aad);
// The same in place: the text takes the place of the first `size` - 16 of
// the `size` sealed bytes at `sealed`.
void openAesGcmInPlace(std::string_view key, std::string_view iv, char* sealed, std::size_t size,
                       std::string_view aad);

}  // namespace zelk::freecrypto
