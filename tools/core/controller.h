#pragma once

#include <string>

#include "tools/core/acceptor.h"

namespace zelk::standin {

class CoreRuntime;

// The RESTful controller: HTTP/1.1 with keep-alive, one request at a time per
// connection (pipelined requests wait their turn), many connections at once.
class Controller {
 public:
  Controller(SocketFd fd, std::string address, std::string secret, CoreRuntime& runtime);

  const std::string& address() const { return m_address; }

 private:
  std::string m_address;
  std::string m_secret;
  CoreRuntime& m_runtime;
  Acceptor m_acceptor;
};

}  // namespace zelk::standin
