#pragma once

#include <QString>

#include "core/diagnostics/connection_log.h"

namespace zelk::test {

// How many lines of the connection log contain `text`.
inline int logLinesWith(const QString& text) {
  int count = 0;
  for (const QString& line : ConnectionLog::instance().entries()) {
    if (line.contains(text)) ++count;
  }
  return count;
}

}  // namespace zelk::test
