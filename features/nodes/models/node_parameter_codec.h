#pragma once

#include <map>
#include <string>

#include <QString>
#include <nlohmann/json.hpp>

#include "features/nodes/models/node.h"
#include "features/nodes/models/node_protocol.h"

namespace zelk {

// The node editor's values: one text per field key (UTF-8).
using NodeEditorValues = std::map<std::string, std::string>;
// Field key to message, in field order, then the cross-field messages.
using NodeParameterErrors = nlohmann::ordered_map<std::string, std::string>;

// Between a node's share link and the node editor: the editor's values for a
// node, their validation, and the share link the edited values describe. The
// link it writes is what the program stores and exports, so its form binds;
// it reads back through NodeLinkParser and ProxyLinkParser. Holds no state.
class NodeParameterCodec {
 public:
  // Every field of the protocol, from the node's translated entry or the
  // field's initial text. Throws what the link translation throws.
  static NodeEditorValues values(NodeProtocol protocol, const Node* node = nullptr);

  // Messages of the visible fields, then the cross-field rules; empty when valid.
  static NodeParameterErrors errors(NodeProtocol protocol, const NodeEditorValues& values);

  // The share link for the values; `node` is the node being edited, or null for
  // a new one. An unchanged node (its name aside) gets its stored link back
  // byte for byte. Throws FormatError ("key: message") for invalid values, and
  // what the link translation throws for a node whose link does not translate.
  static QString build(NodeProtocol protocol, const NodeEditorValues& values, const Node* node = nullptr);

  // The options an existing link carries, in their order: the vmess JSON
  // object, the ssr parameters, or the query of any other link.
  static nlohmann::ordered_json linkOptions(const QString& link);
};

}  // namespace zelk
