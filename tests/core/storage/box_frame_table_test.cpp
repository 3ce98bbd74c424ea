#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/fake_clock.h"
#include "core/storage/box_frame_table.h"
#include "core/storage/box_store.h"
#include "tests/core/storage/box_fs_helper.h"

using namespace zelk;
using test::awaitResult;
using test::openBox;

namespace {

using KeyView = BoxFrame::KeyView;

// A key the model can order: integer keys before text keys.
struct ModelKey {
  bool isInteger = false;
  std::uint32_t integer = 0;
  std::string text;

  KeyView view() const { return isInteger ? KeyView{{}, integer, true} : KeyView{text, 0, false}; }
  BoxKey boxKey() const { return isInteger ? BoxKey::integer(integer) : BoxKey(text); }
  bool operator<(const ModelKey& other) const {
    return std::tie(isInteger, integer, text) < std::tie(other.isInteger, other.integer, other.text);
  }
};

struct TestFrame {
  ModelKey modelKey;
  int serial = 0;
  KeyView key() const { return modelKey.view(); }
};
using Handle = std::shared_ptr<TestFrame>;

// Hashes that make keys collide, so that probe runs grow long, wrap around the
// end of the table and get cut by deletions.
using BadHash = std::function<std::size_t(const KeyView&)>;
struct HashRow {
  const char* name;
  BadHash hash;
};

std::size_t textSum(const KeyView& key) {
  std::size_t sum = key.integer;
  for (char c : key.text) sum += static_cast<unsigned char>(c);
  return sum;
}

const HashRow kHashes[] = {
    {"every key has the same hash", [](const KeyView&) -> std::size_t { return 7; }},
    {"hashes differ only above the low twelve bits",
     [](const KeyView& key) -> std::size_t { return textSum(key) << 12; }},
    {"a handful of hashes near the table's last slot",
     [](const KeyView& key) -> std::size_t { return ~std::size_t{0} - textSum(key) % 5; }},
    {"the store's own hash", [](const KeyView& key) { return BoxFrameKeyHash()(key); }},
};

// Keys of several lengths, integer keys among them, and integer and text
// keys that print alike.
std::vector<ModelKey> keyUniverse(int count) {
  std::vector<ModelKey> keys;
  for (int i = 0; i < count; ++i) {
    if (i % 5 == 0) {
      keys.push_back({true, static_cast<std::uint32_t>(i), {}});
    } else {
      keys.push_back({false, 0, std::to_string(i) + std::string(static_cast<std::size_t>(i % 7), 'x')});
    }
  }
  keys.push_back({false, 0, "0"});  // the text twin of integer key 0
  return keys;
}

}  // namespace

TEST(BoxFrameTableTest, FollowsAnOrderedMapThroughRandomInsertsOverwritesAndDeletions) {
  constexpr int kOperations = 3000;
  const std::vector<ModelKey> keys = keyUniverse(400);
  for (const HashRow& row : kHashes) {
    for (const unsigned seed : {1u, 2u}) {
      SCOPED_TRACE(std::string(row.name) + ", seed " + std::to_string(seed));
      std::mt19937 random(seed);
      BoxFrameTable<Handle, BadHash> table(row.hash);
      std::map<ModelKey, Handle> model;
      std::size_t largestCapacity = 0;
      int serial = 0;

      const auto pickKey = [&] { return keys[random() % keys.size()]; };
      const auto checkAll = [&] {
        ASSERT_EQ(table.size(), model.size());
        ASSERT_LE(table.size() * 2, table.capacity());
        for (const ModelKey& key : keys) {
          const Handle* found = table.find(key.view());
          const auto it = model.find(key);
          if (it == model.end()) {
            ASSERT_EQ(found, nullptr) << "a deleted or unknown key is found: " << key.text << key.integer;
          } else {
            ASSERT_NE(found, nullptr) << "a live key is lost: " << key.text << key.integer;
            ASSERT_EQ(*found, it->second);
          }
        }
        std::size_t visited = 0;
        table.forEach([&](const Handle& frame) {
          ++visited;
          ASSERT_EQ(model.at(frame->modelKey), frame);
        });
        ASSERT_EQ(visited, model.size());
      };

      for (int step = 0; step < kOperations; ++step) {
        // Inserts outweigh deletions at first, so that the table grows through
        // several rehashes, and deletions catch up later.
        const bool growing = step < kOperations / 2;
        const unsigned dice = random() % 10;
        const ModelKey key = pickKey();
        if (dice < (growing ? 7u : 4u)) {
          auto frame = std::make_shared<TestFrame>(TestFrame{key, ++serial});
          const Handle replaced = table.put(frame);
          const auto it = model.find(key);
          ASSERT_EQ(replaced, it == model.end() ? nullptr : it->second) << "put at step " << step;
          model[key] = frame;
        } else {
          const Handle removed = table.erase(key.view());
          const auto it = model.find(key);
          ASSERT_EQ(removed, it == model.end() ? nullptr : it->second) << "erase at step " << step;
          if (it != model.end()) model.erase(it);
        }
        largestCapacity = std::max(largestCapacity, table.capacity());
        // Every step checks the key it touched; every few steps check them all.
        const Handle* found = table.find(key.view());
        const auto it = model.find(key);
        ASSERT_EQ(found == nullptr ? nullptr : *found, it == model.end() ? nullptr : it->second);
        if (step % 50 == 0) {
          ASSERT_NO_FATAL_FAILURE(checkAll());
        }
      }
      ASSERT_NO_FATAL_FAILURE(checkAll());
      EXPECT_GE(largestCapacity, 512u) << "the table never grew past its first sizes";

      // Emptying the table leaves nothing behind.
      for (const ModelKey& key : keys) table.erase(key.view());
      model.clear();
      ASSERT_NO_FATAL_FAILURE(checkAll());
    }
  }
}

namespace {

// Text keys whose hashes agree in their low ten bits, so that they collide in
// every table of up to 1,024 slots, plus a few integer keys that do the same.
std::vector<ModelKey> collidingBoxKeys(std::size_t count) {
  std::vector<ModelKey> keys;
  const BoxFrameKeyHash hash;
  const std::size_t target = hash(KeyView{"node-0", 0, false}) & 1023;
  for (int i = 0; keys.size() < count; ++i) {
    const std::string text = "node-" + std::to_string(i);
    if ((hash(KeyView{text, 0, false}) & 1023) == target) keys.push_back({false, 0, text});
  }
  for (std::uint32_t i = 0, found = 0; found < 8; ++i) {
    if ((hash(KeyView{{}, i, true}) & 1023) == target) {
      keys.push_back({true, i, {}});
      ++found;
    }
  }
  return keys;
}

BoxValue randomValue(std::mt19937& random, int serial) {
  switch (random() % 5) {
    case 0:
      return BoxValue(serial);
    case 1:
      return BoxValue(std::string(random() % 40, static_cast<char>('a' + serial % 26)));
    case 2:
      return BoxValue(serial + 0.5);
    case 3:
      return BoxValue(
          BoxMap{{BoxValue("id"), BoxValue(serial)}, {BoxValue("on"), BoxValue(serial % 2 == 0)}});
    default:
      return BoxValue(BoxList{BoxValue(serial), BoxValue("x"), BoxValue()});
  }
}

class BoxFrameTableBoxTest : public ::testing::Test {
 protected:
  void SetUp() override { test::useBoxFolder(store); }

  FakeClock clock;
  std::shared_ptr<test::FaultyFileSystem> files = std::make_shared<test::FaultyFileSystem>();
  BoxStore store{clock, files};
};

}  // namespace

// Writes land or roll back, compactions run between and behind writes, and
// the box is reopened from its file now and then; at every point the box
// holds what the writes that landed say, in memory and after reopening.
TEST_F(BoxFrameTableBoxTest, RoundTripsThroughWritesDeletionsFailuresCompactionAndReopening) {
  const std::vector<ModelKey> keys = collidingBoxKeys(120);
  for (const unsigned seed : {11u, 12u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const QString name = QStringLiteral("random%1").arg(seed);
    auto box = openBox(store, name);
    std::map<ModelKey, BoxValue> model;
    int serial = 0;
    int failures = 0;
    int reopenings = 0;

    const auto checkAll = [&](const char* when) {
      SCOPED_TRACE(when);
      ASSERT_EQ(box->liveKeyCount(), model.size());
      for (const ModelKey& key : keys) {
        const auto it = model.find(key);
        const std::optional<BoxValue> stored = box->get(key.boxKey());
        if (it == model.end()) {
          ASSERT_FALSE(stored.has_value()) << key.text << key.integer;
        } else {
          ASSERT_EQ(stored, it->second) << key.text << key.integer;
        }
      }
    };

    // Half the keys come from a few hot ones, so that writes in one batch
    // often share keys.
    const auto pickKey = [&]() -> const ModelKey& {
      return random() % 2 == 0 ? keys[random() % 6] : keys[random() % keys.size()];
    };

    struct Op {
      SharedResult<> result;
      bool wrote = true;  // a deletion of an absent key writes nothing
      std::vector<std::pair<ModelKey, std::optional<BoxValue>>> effects;
    };

    for (int round = 0; round < 250; ++round) {
      // A few writes at once, some of them failing, so that roll-backs meet
      // later pending writes of the same keys.
      std::vector<Op> ops;
      const int batch = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < batch; ++i) {
        files->writePlan.push_back(random() % 4 == 0);
        const unsigned dice = random() % 10;
        Op op;
        if (dice < 5) {
          std::vector<std::pair<BoxKey, BoxValue>> entries;
          const int count = 1 + static_cast<int>(random() % 3);
          for (int e = 0; e < count; ++e) {
            const ModelKey key = pickKey();
            const BoxValue value = randomValue(random, ++serial);
            entries.emplace_back(key.boxKey(), value);
            op.effects.emplace_back(key, value);
          }
          op.result = box->putMany(std::move(entries));
        } else if (dice < 9) {
          const ModelKey key = pickKey();
          op.result = box->deleteKey(key.boxKey());
          op.wrote = !op.result.isDone();
          op.effects.emplace_back(key, std::nullopt);
        } else {
          // A compaction queued behind the writes keeps the frames they replaced.
          box->compact();
          continue;
        }
        ops.push_back(std::move(op));
      }
      for (Op& op : ops) {
        test::settle(op.result);
        if (op.result.isFailed()) {
          ++failures;
          continue;
        }
        if (!op.wrote) continue;
        for (const auto& [key, value] : op.effects) {
          if (value) {
            model[key] = *value;
          } else {
            model.erase(key);
          }
        }
      }
      test::drainEvents();
      files->writePlan.clear();
      ASSERT_NO_FATAL_FAILURE(checkAll("after a batch of writes"));

      if (round % 25 == 24) {
        awaitResult(box->close());
        box = openBox(store, name);
        ++reopenings;
        ASSERT_NO_FATAL_FAILURE(checkAll("after reopening"));
      }
    }
    EXPECT_GT(failures, 10);
    EXPECT_EQ(reopenings, 10);

    awaitResult(box->compact());
    awaitResult(box->close());
    box = openBox(store, name);
    EXPECT_EQ(box->deadEntryCount(), 0u) << "a compacted file holds only live frames";
    checkAll("after a last compaction and reopening");
    awaitResult(box->close());
  }
}
