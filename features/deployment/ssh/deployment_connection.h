#pragma once

#include <chrono>
#include <optional>

#include <QString>

#include <qcoro/qcorotask.h>

namespace zelk {

// How one remote command runs.
struct DeploymentRunOptions {
  // Written to the command's standard input as UTF-8, which is then closed.
  std::optional<QString> input;
  std::chrono::milliseconds timeout{45'000};
  // The inspection script: its whole output is kept (up to the connection's
  // inspection limit) and a failure reads "Unable to read remote deployment"
  // instead of the script's output.
  bool inspection = false;
};

// A connection that runs one shell command at a time on a server.
class DeploymentConnection {
 public:
  virtual ~DeploymentConnection() = default;
  // Yields the command's standard output, trimmed; a non-zero exit fails.
  virtual QCoro::Task<QString> run(QString command, DeploymentRunOptions options = {}) = 0;
  // Closes the connection; commands still running fail.
  virtual void close() = 0;
  // The host-key fingerprint observed when the connection was opened.
  virtual QString fingerprint() const = 0;
};

}  // namespace zelk
