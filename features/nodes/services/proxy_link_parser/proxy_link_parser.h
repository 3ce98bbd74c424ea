#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "features/nodes/models/node.h"

namespace zelk {

// The one translation of a node's share link into the proxy entry the core
// runs: an ordered object whose first keys are "name", "type", "server" and
// "port", then the scheme's own keys, then what the schema overlay adds.
// Depends only on the name and the link; throws FormatError (Chinese messages
// of the link rules, or the message of the decoder that refused the text).
class ProxyLinkParser {
 public:
  static nlohmann::ordered_json parse(const Node& node);
  // The same for UTF-8 texts, without a Node.
  static nlohmann::ordered_json parse(std::string_view name, std::string_view link);
};

}  // namespace zelk
