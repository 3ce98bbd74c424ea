#pragma once

#include <string>

namespace zelk::standin::sys {

// UTF-8 and the system's UTF-16, both ways; invalid input gives an empty text.
std::string toUtf8(const std::wstring& text);
std::wstring fromUtf8(const std::string& text);

}  // namespace zelk::standin::sys
