#pragma once

#include <QList>
#include <QSslCertificate>

#include <functional>
#include <string>

#include "tools/core/dialer.h"

namespace zelk::standin {

// One URL test: opens the URL through an outbound, sends a HEAD request (over
// TLS for https) and measures the time until the status line arrives.
class DelayProbe {
 public:
  struct Outcome {
    enum class Kind { Ok, Failed, TimedOut } kind = Kind::Failed;
    int delayMs = 0;
    std::string error;
  };
  using Done = std::function<void(Outcome)>;

  static void run(const Dialer& dialer, const std::string& outbound, const std::string& url, int timeoutMs,
                  const QList<QSslCertificate>& extraCa, Done done);
};

}  // namespace zelk::standin
