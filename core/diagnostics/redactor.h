#pragma once

#include <QString>

namespace zelk {

// The one routine every log line passes through, whether it comes from a caller
// or from the log files of an earlier run, so that an exported log can be shared:
// proxy share links, credentials, URL user parts, paths and queries are removed.
class Redactor {
 public:
  static QString redact(const QString& text);
};

}  // namespace zelk
