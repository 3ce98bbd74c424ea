#pragma once

#include <cstdint>

namespace zelk {

// Drops superseded work: take a ticket when work starts, and after each wait
// continue only while the ticket is still current.
class Generation {
 public:
  std::uint64_t next() { return ++m_value; }
  std::uint64_t current() const { return m_value; }
  bool isCurrent(std::uint64_t ticket) const { return ticket == m_value; }

 private:
  std::uint64_t m_value = 0;
};

}  // namespace zelk
