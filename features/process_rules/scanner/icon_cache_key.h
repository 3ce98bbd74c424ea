#pragma once

#include <cstdint>
#include <string>

namespace zelk::scan {

// SHA-1 of `data` as 40 lower-case hexadecimal digits.
std::string sha1Hex(const std::string& data);
// The cache file name of an executable's icon: SHA-1 of "path|mtime in
// µs|size" (the path trimmed and lower-cased by the caller) plus ".png".
std::string iconCacheFileName(const std::string& lowerPath, std::int64_t mtimeMicros, std::int64_t size);

}  // namespace zelk::scan
