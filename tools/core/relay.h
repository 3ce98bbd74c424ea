#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "tools/core/socket.h"

namespace zelk::standin {

// Moves bytes both ways between two connected sockets until both sides have
// finished, through a kernel pipe per direction (splice), so a proxied byte is
// never copied into this process; Windows has no such pipe, so there a buffer
// of this process stands in for it. Bytes already buffered on either socket
// (handshake leftovers) are sent first. Half-closes are passed on.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  using Ptr = std::shared_ptr<Relay>;
  // up: bytes from the client towards the upstream; down: the other way.
  using ByteCounter = std::function<void(uint64_t up, uint64_t down)>;

  static Ptr start(Socket::Ptr client, Socket::Ptr upstream, ByteCounter counter,
                   std::function<void()> onFinished);
  ~Relay();

  void abort();  // close both sides now (e.g. DELETE /connections/<id>)

 private:
  // The pipe of one direction, each system's own: a kernel pipe
  // (posix/relay_pipe.cpp) or a buffer of this process (windows_relay_pipe.cpp).
  struct Pipe;
  struct PipeDeleter {
    void operator()(Pipe* pipe) const;
  };
  struct Direction {
    Socket::Ptr src;
    Socket::Ptr dst;
    std::unique_ptr<Pipe, PipeDeleter> pipe;
    size_t inPipe = 0;
    size_t pipeCapacity = 0;
    QByteArray leftover;
    qsizetype uncounted = 0;  // leading leftover bytes of our own (handshake replies)
    qsizetype leftoverOffset = 0;
    bool srcDone = false;
    bool finished = false;
  };

  Relay() = default;
  static bool openPipe(Direction& d);
  static void closePipe(Direction& d) { d.pipe.reset(); }
  // src -> pipe and pipe -> dst: the count moved, 0 at the source's end, -1
  // with the error set.
  static long fillPipe(Direction& d, int* error);
  static long drainPipe(Direction& d, int* error);
  void pump(int index);
  void fail();
  void finishIfDone();
  void updateInterest();

  Direction m_dir[2];
  ByteCounter m_counter;
  std::function<void()> m_onFinished;
  bool m_closed = false;
  Ptr m_self;  // alive until finished
};

}  // namespace zelk::standin
