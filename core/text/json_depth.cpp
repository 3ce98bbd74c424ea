#include "core/text/json_depth.h"

#include "core/text/format_error.h"

namespace zelk::text {

void checkJsonDepth(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > maxDepth) throw FormatError("JSON nesting too deep");
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
}

}  // namespace zelk::text
