#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelk {

enum class NodeFieldType { text, integer, boolean, choice, strings, bytes, headers };

// One editable option of a protocol. `key` is a dotted path into the core proxy
// entry ("ws-opts.headers.Host"); keys beginning with "_" belong to the editor.
// Texts are UTF-8, as in the entry the keys point into.
struct NodeParameterField {
  std::string key;
  NodeFieldType type = NodeFieldType::text;
  bool required = false;
  bool secret = false;
  bool multiline = false;
  std::vector<std::string> choices;
  std::string initial;
  std::string hint;
  std::string section = "protocol";
  std::string format;
  std::int64_t min = 0;
  std::optional<std::int64_t> max;
  std::optional<std::string> when;
  std::vector<std::string> whenValues;

  // The typed value of an editor text: null for an empty optional value, else a
  // text, integer, boolean, list or object. Throws FormatError with the
  // bilingual message shown next to the field.
  nlohmann::ordered_json decode(std::string_view text) const;
  // The editor text of a typed value (the inverse of decode).
  std::string encode(const nlohmann::ordered_json& value) const;
  // Whether the field is shown (and used) for the current editor values.
  bool visible(const std::map<std::string, std::string>& values) const;

  bool operator==(const NodeParameterField&) const = default;
};

// The named format checks of field values ("server", "uuid", "key32", ...);
// an unknown or empty name always passes.
bool checkNodeFieldFormat(std::string_view format, std::string_view value);

}  // namespace zelk
