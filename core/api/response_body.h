#pragma once

#include <memory>
#include <optional>

#include <QByteArray>

#include "core/base/clock.h"
#include "core/base/shared_result.h"

class QNetworkReply;

namespace zelk {

// Reads the answer to a network request as it arrives, up to a cap, and aborts
// the reply when one stage of the exchange stalls past its limit or the body
// outgrows the cap. The reply's handlers hold the reader weakly: whoever awaits
// `done()` keeps it alive, and once it is gone the reply is left alone.
class ResponseBody {
 public:
  struct Limits {
    Millis connect;  // until the request is out (or its upload starts)
    // From each piece of the upload to the next; unwatched when absent.
    std::optional<Millis> send;
    Millis head;   // from the request being out to the head of the answer
    Millis chunk;  // from the head and from each piece of the body to the next
    qint64 maxBytes;
  };

  // Starts reading `reply` (just created, nothing received yet).
  static std::shared_ptr<ResponseBody> read(QNetworkReply* reply, Clock& clock, Limits limits);

  // Completes when the reply has finished (the body read to its end) or was
  // destroyed first.
  SharedResult<> done() const { return m_done; }
  // Whether the reply finished, as opposed to being destroyed unfinished.
  bool finished() const { return m_finished; }
  bool timedOut() const { return m_timedOut; }
  // Whether the body went past the cap (the reply was then aborted).
  bool tooLarge() const { return m_tooLarge || m_bytes.size() > m_limits.maxBytes; }
  const QByteArray& bytes() const { return m_bytes; }

 private:
  explicit ResponseBody(Limits limits) : m_limits(limits) {}

  Limits m_limits;
  SharedResult<> m_done;
  QByteArray m_bytes;
  bool m_finished = false;
  bool m_timedOut = false;
  bool m_tooLarge = false;
  std::unique_ptr<Timer> m_timer;
};

}  // namespace zelk
