#pragma once

#include <exception>

#include <QString>

namespace zelk {

// The user-readable text of a caught error: what() of a standard exception,
// "unknown error" for anything else, empty for no error.
inline QString errorText(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

}  // namespace zelk
