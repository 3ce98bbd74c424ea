#pragma once

namespace zelk::host {

// Requests from outside to show the window arrive before the application may
// listen: until it says "ready" they fold into one pending flag, which the
// "ready" reply hands over.
class ActivationGate {
 public:
  // "ready": the pending flag before the call, cleared.
  bool markReady() {
    m_ready = true;
    const bool pending = m_pending;
    m_pending = false;
    return pending;
  }
  // True when the activation is to be forwarded now; otherwise it is
  // remembered.
  bool activate(bool canForward) {
    if (m_ready && canForward) return true;
    m_pending = true;
    return false;
  }
  bool isReady() const { return m_ready; }

 private:
  bool m_ready = false;
  bool m_pending = false;
};

}  // namespace zelk::host
