#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <QString>
#include <nlohmann/json.hpp>

#include "features/nodes/models/node_parameter_field.h"
#include "features/nodes/models/node_protocol.h"

namespace zelk {

// The per-protocol editable options of a node, keyed by dotted paths into the
// core proxy entry; also the last step of turning a link into an entry.
class NodeParameterSchema {
 public:
  // A fresh list on every call.
  static std::vector<NodeParameterField> fields(NodeProtocol protocol);
  static int port(NodeProtocol protocol);
  static QString label(NodeProtocol protocol);
  static const std::vector<NodeProtocol>& protocols();

  // Dotted paths: read gives null as soon as a step is not an object; write
  // creates objects on the way and removes the last member for a null value.
  static nlohmann::ordered_json read(const nlohmann::ordered_json& map, std::string_view key);
  static void write(nlohmann::ordered_json& map, std::string_view key, const nlohmann::ordered_json& value);

  // Writes every option whose name is a non-basic schema key of the entry's
  // protocol into the entry, checked by that field. `options` is an object of
  // the link's options (texts, or any JSON for vmess). Throws FormatError.
  static void applyLinkOptions(nlohmann::ordered_json& entry, const nlohmann::json& options);

 private:
  // The shared, built-once lists that fields() copies.
  static const std::vector<NodeParameterField>& table(NodeProtocol protocol);
  static const std::unordered_map<std::string, std::size_t>& fieldIndex(NodeProtocol protocol);
};

}  // namespace zelk
