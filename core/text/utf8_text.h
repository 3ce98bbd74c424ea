#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::text {

// Small text rules shared by the link readers. They work on UTF-8 std::string
// because links and JSON members are UTF-8 throughout; lengths that matter to
// callers are counted by the callers in UTF-16 units where that differs.

// Removes the Unicode white space at both ends (the same set QString and the
// stored-link producers treat as blank, plus U+FEFF).
std::string_view trim(std::string_view text);
inline std::string trimmed(std::string_view text) { return std::string(trim(text)); }
inline bool isBlank(std::string_view text) { return trim(text).empty(); }

// Lower/upper case; ASCII directly, anything else through Unicode case mapping.
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);
std::string asciiLower(std::string_view text);

bool isValidUtf8(std::string_view text);

// Percent decoding of URI parts. Throws FormatError on a "%" not followed by two
// hexadecimal digits or on bytes that do not form UTF-8. `plusIsSpace` reads
// "+" as a blank, as HTML forms do.
std::string percentDecode(std::string_view text, bool plusIsSpace = false);
std::optional<std::string> tryPercentDecode(std::string_view text, bool plusIsSpace = false);

// A decimal integer with an optional sign, or a hexadecimal one after "0x"
// (sign allowed before it), surrounding white space ignored; 64-bit range.
std::optional<std::int64_t> parseInteger(std::string_view text);

// Strict whole number: optional sign, decimal digits only, nothing around it.
std::optional<std::int64_t> parseWholeNumber(std::string_view text);

// Splits at every occurrence of `sep` (empty pieces kept).
std::vector<std::string_view> split(std::string_view text, char sep);

// Number of UTF-16 code units the UTF-8 text takes.
std::size_t utf16Length(std::string_view text);

// Appends the UTF-8 form of a code point.
void appendUtf8(std::string& out, char32_t codePoint);

}  // namespace zelk::text
