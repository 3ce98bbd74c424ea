#include <cstring>

#include "tools/core/relay.h"

namespace zelk::standin {

namespace {
constexpr size_t kPipeSize = 256 * 1024;
}  // namespace

// Windows has no pipe a socket splices into: a buffer of this process stands
// in for it.
struct Relay::Pipe {
  std::unique_ptr<char[]> buffer{new char[kPipeSize]};
  size_t bufferStart = 0;  // where the inPipe bytes begin
};

void Relay::PipeDeleter::operator()(Pipe* pipe) const { delete pipe; }

bool Relay::openPipe(Direction& d) {
  d.pipe.reset(new Pipe);
  d.pipeCapacity = kPipeSize;
  return true;
}

long Relay::fillPipe(Direction& d, int* error) {
  if (d.inPipe == 0) d.pipe->bufferStart = 0;
  if (d.pipe->bufferStart + d.inPipe == d.pipeCapacity) {
    // Room only at the front: move what waits there.
    std::memmove(d.pipe->buffer.get(), d.pipe->buffer.get() + d.pipe->bufferStart, d.inPipe);
    d.pipe->bufferStart = 0;
  }
  const size_t end = d.pipe->bufferStart + d.inPipe;
  const long n = sys::receive(d.src->fd(), d.pipe->buffer.get() + end, d.pipeCapacity - end);
  if (n < 0) *error = sys::lastError();
  return n;
}

long Relay::drainPipe(Direction& d, int* error) {
  const long n = sys::sendSome(d.dst->fd(), d.pipe->buffer.get() + d.pipe->bufferStart, d.inPipe);
  if (n > 0) d.pipe->bufferStart += size_t(n);
  if (n < 0) *error = sys::lastError();
  return n;
}

}  // namespace zelk::standin
