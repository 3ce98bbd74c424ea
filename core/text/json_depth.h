#pragma once

#include <string_view>

namespace zelk::text {

// Refuses JSON text nested deeper than `maxDepth` arrays/objects before any
// parser sees it: payloads from links are small, and deep values would make
// later copies and serialisation (which recurse) exhaust the stack.
// Throws FormatError("JSON nesting too deep").
void checkJsonDepth(std::string_view text, int maxDepth = 32);

}  // namespace zelk::text
