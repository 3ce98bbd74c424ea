#pragma once

#include <QByteArray>

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "tools/core/net_util.h"

class QSocketNotifier;
class QTimer;

namespace zelk::standin {

// A non-blocking TCP socket on the Qt event loop, without Qt's own buffering:
// handshakes use the small buffered mode, and the relay takes the file
// descriptor over in raw mode to move bytes itself.
// Always held by shared_ptr; callbacks may drop the last outside reference,
// so the socket keeps itself alive while it runs one.
class Socket : public std::enable_shared_from_this<Socket> {
 public:
  using Ptr = std::shared_ptr<Socket>;
  using ConnectDone = std::function<void(Ptr socket, std::string error)>;

  static Ptr adopt(SocketFd fd);
  // Connects to ip:port; calls done once, with a socket or an error text.
  // With a device name the connection leaves through that interface only.
  static void connectTo(const IpAddress& ip, uint16_t port, int timeoutMs, ConnectDone done,
                        const std::string& device = {});

  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  SocketFd fd() const { return m_fd; }
  bool isOpen() const { return m_fd >= 0; }
  std::string peerAddress() const;  // "ip:port"
  std::string peerIp() const;
  uint16_t peerPort() const;

  // Buffered mode. onInput runs when input() grew, at end of stream or on an
  // error. Reading pauses while input() holds more than the cap.
  void startReading(std::function<void()> onInput);
  void stopReading();
  QByteArray& input() { return m_input; }
  bool atEnd() const { return m_eof; }
  int error() const { return m_error; }
  void setInputCap(qsizetype cap) { m_inputCap = cap; }
  void resumeIfBelowCap();

  void write(const QByteArray& data);
  // The pieces in order, gathered into as few calls as the kernel takes; only
  // what it does not take at once is copied, so the pieces need not outlive
  // the call.
  void write(std::span<const QByteArrayView> pieces);
  qsizetype pendingOutput() const { return m_output.size() - m_outputOffset; }
  void setOnDrained(std::function<void()> onDrained) { m_onDrained = std::move(onDrained); }
  QByteArray takePendingOutput();
  void closeAfterWrite();
  void clearHandlers();  // drop the buffered-mode callbacks (and what they hold)
  void close();

  // Raw mode for the relay: readiness only, no reads or writes by this class.
  void setRawHandlers(std::function<void()> onReadable, std::function<void()> onWritable);
  void wantRead(bool on);
  void wantWrite(bool on);

  // Hands the descriptor over (e.g. to a TLS socket); this object is closed
  // without closing it. Buffered input stays in input().
  SocketFd release();

 private:
  explicit Socket(SocketFd fd);
  void onReadReady();
  void onWriteReady();
  void flushOutput();
  void outputWritten();
  void outputFailed(int error);
  void dropNotifiers();

  SocketFd m_fd = sys::kNoSocket;
  QSocketNotifier* m_readNotifier = nullptr;
  QSocketNotifier* m_writeNotifier = nullptr;
  QByteArray m_input;
  qsizetype m_inputCap = 256 * 1024;
  bool m_reading = false;
  bool m_eof = false;
  int m_error = 0;
  QByteArray m_output;
  qsizetype m_outputOffset = 0;
  bool m_closeAfterWrite = false;
  std::function<void()> m_onInput;
  std::function<void()> m_onDrained;
  std::function<void()> m_rawRead;
  std::function<void()> m_rawWrite;
  bool m_raw = false;
  // Pending connect.
  ConnectDone m_connectDone;
  QTimer* m_connectTimer = nullptr;
  Ptr m_selfWhileConnecting;
  std::string m_connectTarget;
};

}  // namespace zelk::standin
