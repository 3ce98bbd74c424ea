#pragma once

#include <memory>
#include <string_view>

#include "core/base/clock.h"
#include "features/connections/models/connection.h"

namespace zelk {

// Reads the core's connections answer into a snapshot through simdjson, whose
// parser keeps its buffers from one answer to the next: the answer comes
// every second and holds thousands of connections, and a general JSON
// document costs several times more. The result is what
// ConnectionsSnapshot::fromJson gives for the parsed document.
//
// Texts and start times seen in earlier answers are reused, so a steady
// list costs few allocations; what the recent answers no longer hold is
// forgotten once it makes up half of what is kept.
class ConnectionsReader {
 public:
  ConnectionsReader();
  ~ConnectionsReader();
  ConnectionsReader(const ConnectionsReader&) = delete;
  ConnectionsReader& operator=(const ConnectionsReader&) = delete;

  // Text that is not JSON, or JSON that is not an object, reads as an empty
  // snapshot. Throws ConnectionFormatError where fromJson would.
  ConnectionsSnapshot read(std::string_view answer, WallTime now);

  struct Memory;

 private:
  std::unique_ptr<Memory> m_memory;
};

}  // namespace zelk
