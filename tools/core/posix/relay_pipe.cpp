#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "tools/core/relay.h"

namespace zelk::standin {

namespace {
constexpr size_t kPipeSize = 1 << 20;
}  // namespace

// A kernel pipe: splice moves the bytes, never through this process.
struct Relay::Pipe {
  int read = -1;
  int write = -1;
};

void Relay::PipeDeleter::operator()(Pipe* pipe) const {
  if (pipe->read >= 0) ::close(pipe->read);
  if (pipe->write >= 0) ::close(pipe->write);
  delete pipe;
}

bool Relay::openPipe(Direction& d) {
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  d.pipe.reset(new Pipe{fds[0], fds[1]});
  // The kernel may grant less than asked (per-user pipe limits); use what it gave.
  fcntl(d.pipe->write, F_SETPIPE_SZ, static_cast<int>(kPipeSize));
  const int granted = fcntl(d.pipe->write, F_GETPIPE_SZ);
  d.pipeCapacity = granted > 0 ? static_cast<size_t>(granted) : 65536;
  return true;
}

long Relay::fillPipe(Direction& d, int* error) {
  const ssize_t n = splice(d.src->fd(), nullptr, d.pipe->write, nullptr, d.pipeCapacity - d.inPipe,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n < 0) *error = errno;
  return n;
}

long Relay::drainPipe(Direction& d, int* error) {
  const ssize_t n =
      splice(d.pipe->read, nullptr, d.dst->fd(), nullptr, d.inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  if (n < 0) *error = errno;
  return n;
}

}  // namespace zelk::standin
