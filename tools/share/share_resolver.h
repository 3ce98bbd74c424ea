#pragma once

#include <QByteArray>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/core/net_util.h"
#include "tools/share/share_document.h"

namespace zelk::share {

// Queries in DNS wire format, for the resolver and for tests.
QByteArray buildDnsQuery(const std::string& name, uint16_t type, uint16_t id);
// The first answer address of `type` (1: A, 28: AAAA) and its time to live.
std::optional<std::pair<standin::IpAddress, uint32_t>> readDnsAnswer(const QByteArray& reply, uint16_t type);

// What has arrived of one HTTP/1.1 reply to a DNS-over-HTTPS question.
struct DohReply {
  enum class State { Partial, Complete, Bad };
  State state = State::Partial;
  QByteArray body;  // the message, once Complete
};
// Reads `received` as far as it goes: a 200 reply whose body is framed by
// Content-Length, by chunked transfer coding or, lacking both, by the end of
// the connection (`closed`). Anything else, and a reply cut short, is Bad.
DohReply readDohReply(const QByteArray& received, bool closed);

// Names resolved over DNS-over-HTTPS (RFC 8484, POST) through the document's
// resolvers, each reached over the named interface only; the resolvers must be
// address literals, since nothing else may resolve their names.
class DohResolver {
 public:
  using Resolved = std::function<void(std::optional<standin::IpAddress> ip, std::string error)>;
  using Answered = std::function<void(QByteArray reply)>;  // empty: no resolver answered

  DohResolver(std::vector<std::string> servers, std::string interfaceName, Family family,
              QByteArray extraCaPem);

  void resolve(const std::string& name, Resolved done);
  // Passes a raw query on and returns the raw reply.
  void answer(const QByteArray& query, Answered done);

 private:
  struct Server {
    standin::IpAddress ip;
    uint16_t port = 443;
    std::string host;  // as written, for the certificate check and the Host header
    std::string path;
  };
  void exchange(size_t index, QByteArray query, Answered done);
  void lookup(const std::string& name, std::vector<uint16_t> types, Resolved done);

  std::vector<Server> m_servers;
  std::string m_interface;
  Family m_family;
  QByteArray m_extraCa;
  struct Cached {
    standin::IpAddress ip;
    std::chrono::steady_clock::time_point expires;
  };
  std::map<std::string, Cached> m_cache;
};

}  // namespace zelk::share
