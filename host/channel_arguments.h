#pragma once

#include <string>
#include <string_view>

#include "engine/channel_value.h"

namespace zelk::host {

// The value stored under a string key of a map argument; null when the
// arguments are not a map or lack the key.
const engine::ChannelValue* findArgument(const engine::ChannelValue& arguments, std::string_view key);

// The text under `key`, with invalid UTF-8 sequences replaced; empty when the
// key is absent or holds no string.
std::string readTextArgument(const engine::ChannelValue& arguments, std::string_view key);

// Like readTextArgument, but invalid UTF-8 gives the empty text: paths and
// adapter names must never be altered by replacement.
std::string readStrictTextArgument(const engine::ChannelValue& arguments, std::string_view key);

bool isValidUtf8(std::string_view text);

}  // namespace zelk::host
