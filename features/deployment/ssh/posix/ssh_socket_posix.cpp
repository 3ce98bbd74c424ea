/*
 * Duplicates, shuts down and closes sockets through POSIX descriptor calls.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "features/deployment/ssh/ssh_socket.h"

namespace zelk {

SshSocket duplicateSshSocket(std::intptr_t connected) {
  // Close-on-exec is set in the same step, leaving no moment when a child process could inherit
  // the copy.
  const int fd = ::fcntl(static_cast<int>(connected), F_DUPFD_CLOEXEC, 0);
  return fd < 0 ? kNoSshSocket : fd;
}

void shutdownSshSocket(SshSocket socket) { ::shutdown(static_cast<int>(socket), SHUT_RDWR); }

void closeSshSocket(SshSocket socket) { ::close(static_cast<int>(socket)); }

const char* emptyFilePath() { return "/dev/null"; }

}  // namespace zelk
