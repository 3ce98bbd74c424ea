#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zelk::test {

// The test binary doubles as a helper process: started with ZELK_BOX_HELPER in
// its environment it runs one of these modes instead of the tests.
//   "hold":   opens box "held" in ZELK_BOX_DIR, prints "ready", waits to be killed.
//   "writer": opens box "crash" in ZELK_BOX_DIR, prints "ready", then runs the
//             writes of writerOp(seed, 0, 1, ...) one after another, printing
//             "ack <index>" once each has landed.
constexpr const char* kHelperModeVariable = "ZELK_BOX_HELPER";
constexpr const char* kHelperFolderVariable = "ZELK_BOX_DIR";
constexpr const char* kHelperSeedVariable = "ZELK_BOX_SEED";

// One write of the writer: puts (several in one write when more than one) or
// the deletion of a key.
struct WriterOp {
  std::vector<std::pair<std::string, std::string>> puts;
  std::string deleted;  // non-empty for a deletion
};

WriterOp writerOp(std::uint32_t seed, int index);

}  // namespace zelk::test
