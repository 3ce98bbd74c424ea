#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace zelk::test {

// Where the translated document listens and sends its traffic.
struct XrayTranslationOptions {
  // Every listener binds here, whatever the Xray document says: tests reach
  // nothing but loopback.
  std::string listenAddress = "127.0.0.1";
  // When set, outgoing connections leave through this SOCKS5 proxy (a peer of
  // the test that plays the internet) instead of directly.
  std::string egressHost;
  int egressPort = 0;
};

struct XrayTranslationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Our core program's configuration document (2-space JSON) serving the socks
// and plain http inbounds of an Xray configuration with their accounts, so
// that a stand-in for a deployed server carries real traffic. Inbounds of
// other kinds, and http inbounds behind TLS or Reality, are left out: our core
// terminates neither. Each listener is named by its kind and port
// ("socks-1080"). Throws XrayTranslationError for a document it cannot
// read, naming what is wrong.
std::string translateXrayConfig(std::string_view xrayDocument, const XrayTranslationOptions& options = {});

}  // namespace zelk::test
