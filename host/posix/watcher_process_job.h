#pragma once

#include <sys/types.h>

#include "host/network_sharing_channel.h"

namespace zelk::host::posix {

// Ends watched processes when the host ends, even when the host is killed.
//
// A process that we did not start cannot be tied to our lifetime from inside
// it, so on first use we fork a small watcher. It holds a pidfd of every
// watched process (a handle that cannot be confused with a later process
// reusing the pid) and the other end of a socket pair whose only holder on
// our side is this object. When that end closes, by our destructor or because
// the kernel tore the host down, the watcher kills every process it holds and
// exits. It leaves our session, so a terminal's Ctrl-C hits the host, not it.
class WatcherProcessJob final : public ProcessJob {
 public:
  WatcherProcessJob() = default;
  ~WatcherProcessJob() override;
  WatcherProcessJob(const WatcherProcessJob&) = delete;
  WatcherProcessJob& operator=(const WatcherProcessJob&) = delete;

  std::uint32_t watch(std::int32_t pid) override;

  // Kills every watched process now and stops the watcher.
  void close();
  pid_t watcherPid() const { return m_watcher; }

 private:
  std::uint32_t startWatcher();
  std::uint32_t handOver(int pidfd);

  int m_socket = -1;
  pid_t m_watcher = -1;
};

}  // namespace zelk::host::posix
