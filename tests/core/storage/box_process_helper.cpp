/*
 * Lets the test binary act as a child process that holds a box open or keeps writing to one until
 * it is killed. The constructor of a global object looks at the environment before main; if a mode
 * is set, it runs that mode and ends the process, so no test starts. The child reports in lines on
 * standard output, and the parent can work out the same writes from the seed alone.
 */
#include "tests/core/storage/box_process_helper.h"

#include <cstdio>
#include <cstdlib>
#include <random>

#include <unistd.h>

#include <QCoreApplication>

#include "core/storage/box_store.h"
#include "tests/support/task_runner.h"

namespace zelk::test {

WriterOp writerOp(std::uint32_t seed, int index) {
  // A new generator per index makes an operation depend on seed and index alone, so both processes
  // compute the same one. The unsigned product may wrap, which is well defined.
  std::mt19937 rng(seed * 1000003u + static_cast<std::uint32_t>(index));
  // Built by appending: GCC 12 at -O3 warns falsely on "k" + a temporary string.
  const auto key = [&] {
    std::string k = "k";
    k += std::to_string(rng() % 24);
    return k;
  };
  const auto value = [&] {
    std::string v = "v";
    v += std::to_string(index);
    v += '-';
    v.append(rng() % 200, 'x');
    return v;
  };
  WriterOp op;
  // 0 deletes a key, 1 and 2 put three entries in one write, and 3 to 9 put one.
  const unsigned kind = rng() % 10;
  if (kind == 0) {
    op.deleted = key();
  } else {
    const int count = kind <= 2 ? 3 : 1;
    for (int i = 0; i < count; ++i) {
      // Drawn in its own statement: as arguments of one call, key() and value() could take their
      // random numbers in either order.
      std::string k = key();
      op.puts.emplace_back(std::move(k), value());
    }
  }
  return op;
}

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  // Output to a pipe is buffered in blocks, so without the flush the parent would wait for lines
  // still held here.
  std::fflush(stdout);
}

int runHelper(const std::string& mode) {
  BoxStore store;
  store.setFolder(QString::fromLocal8Bit(std::getenv(kHelperFolderVariable)));
  try {
    if (mode == "hold") {
      auto opening = store.open(QStringLiteral("held"));
      settle(opening);
      opening.get();
      say("ready");
      std::getchar();  // blocks until the parent kills us or closes stdin
      return 0;
    }
    if (mode == "writer") {
      const auto seed =
          static_cast<std::uint32_t>(std::strtoul(std::getenv(kHelperSeedVariable), nullptr, 10));
      auto opening = store.open(QStringLiteral("crash"));
      settle(opening);
      auto box = opening.get();
      say("ready");
      for (int i = 0; i < 100000; ++i) {
        const WriterOp op = writerOp(seed, i);
        SharedResult<> write;
        if (!op.deleted.empty()) {
          write = box->deleteKey(op.deleted);
        } else {
          std::vector<std::pair<BoxKey, BoxValue>> entries;
          for (const auto& [k, v] : op.puts) entries.emplace_back(k, BoxValue(v));
          write = box->putMany(std::move(entries));
        }
        settle(write);
        // Throws if the write failed, so an ack is printed just for a write that landed.
        write.get();
        say("ack " + std::to_string(i));
      }
      return 0;
    }
  } catch (const std::exception& error) {
    say(std::string("error ") + error.what());
    return 3;
  }
  return 2;
}

// Runs before main when the binary was started as a helper.
struct HelperHook {
  HelperHook() {
    const char* mode = std::getenv(kHelperModeVariable);
    if (mode == nullptr) return;
    // QCoreApplication keeps referring to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "box_process_helper";
    static char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    std::fflush(stdout);
    ::_exit(runHelper(mode));
  }
} hook;

}  // namespace

}  // namespace zelk::test
