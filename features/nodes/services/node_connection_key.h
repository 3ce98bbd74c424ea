#pragma once

#include <string>

#include <QString>
#include <nlohmann/json.hpp>

#include "features/nodes/models/node.h"

namespace zelk {

// The identity of a node's endpoint: SHA-256 (64 lower-case hex digits) over
// the canonical JSON of its core proxy entry without "name", or over the JSON
// string of the link before "#" when the link does not translate. Keys are
// stored, so the canonical form below must never change.
QString nodeConnectionKey(const Node& node);

// The canonical text that is hashed: object members ordered by UTF-16 code
// units, compact, only '"', '\\' and control characters escaped.
std::string canonicalJson(const nlohmann::ordered_json& value);

}  // namespace zelk
