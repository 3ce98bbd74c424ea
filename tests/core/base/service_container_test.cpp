/*
 * Checks that the container builds each service once on request, lets services fetch others while
 * being built, and tears them down in reverse order. The destructors write to a shared log that
 * shows that order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/service_container.h"

using zelk::ServiceContainer;

namespace {

// Must point to a live vector whenever a First or Second is destroyed.
std::vector<std::string>* g_log = nullptr;

struct First {
  ~First() { g_log->push_back("first"); }
};
struct Second {
  // Fetching First here finishes it before Second, so newest-first disposal keeps this reference
  // valid throughout Second's life.
  explicit Second(ServiceContainer& c) : first(c.get<First>()) {}
  ~Second() { g_log->push_back("second"); }
  First& first;
};
struct Looped {
  explicit Looped(ServiceContainer& c);
};
struct LoopedBack {
  explicit LoopedBack(ServiceContainer& c) { c.get<Looped>(); }
};
// Defined after LoopedBack, whose full type get() needs; building either one asks for the other.
Looped::Looped(ServiceContainer& c) { c.get<LoopedBack>(); }

}  // namespace

TEST(ServiceContainer, MadeOnFirstUseAndDisposedNewestFirst) {
  std::vector<std::string> log;
  g_log = &log;
  {
    ServiceContainer c;
    Second& s = c.get<Second>();
    EXPECT_EQ(&s.first, &c.get<First>());
    EXPECT_EQ(&s, &c.get<Second>());
    auto alive = c.liveness();
    // Views leave first, while every service can still be reached.
    c.beforeDispose([&] {
      EXPECT_TRUE(*alive);
      EXPECT_EQ(&c.get<Second>(), &s);
      log.push_back("views");
    });
    c.dispose();
    EXPECT_FALSE(*alive);
    EXPECT_EQ(log, (std::vector<std::string>{"views", "second", "first"}));
    EXPECT_THROW(c.get<First>(), std::logic_error);
  }
  EXPECT_EQ(log.size(), 3u);  // disposing again in the destructor does nothing
}

TEST(ServiceContainer, FactoriesWinAndCyclesAreReported) {
  ServiceContainer c;
  int made = 0;
  c.registerFactory<int>([&](ServiceContainer&) {
    ++made;
    return std::make_unique<int>(7);
  });
  EXPECT_EQ(c.get<int>(), 7);
  EXPECT_EQ(c.get<int>(), 7);
  // The second get() returned the stored int without calling the factory.
  EXPECT_EQ(made, 1);
  EXPECT_THROW(c.get<Looped>(), std::logic_error);
}
