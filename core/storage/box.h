#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <QString>

#include "core/base/clock.h"
#include "core/base/serial_chain.h"
#include "core/base/shared_result.h"
#include "core/storage/box_file.h"
#include "core/storage/box_frame.h"
#include "core/storage/box_value.h"

namespace zelk {

// One change of a box: a key took a new value or was deleted.
struct BoxChange {
  BoxKey key;
  std::optional<BoxValue> value;  // absent for a deletion
  bool deleted = false;
};

// A subscription to the changes of a box; it ends when destroyed or cancelled.
class BoxWatch {
 public:
  BoxWatch() = default;
  BoxWatch(BoxWatch&& other) noexcept;
  BoxWatch& operator=(BoxWatch&& other) noexcept;
  ~BoxWatch();
  void cancel();

 private:
  friend class Box;
  struct Registry;
  BoxWatch(std::weak_ptr<Registry> registry, std::uint64_t id) : m_registry(std::move(registry)), m_id(id) {}
  std::weak_ptr<Registry> m_registry;
  std::uint64_t m_id = 0;
};

// One open key-value box. The whole box lives in memory: `get` never waits and
// sees every write at once; writes are appended to the box file in the order
// they were made, and rolled back in memory when their append fails.
class Box : public std::enable_shared_from_this<Box> {
 public:
  // What the store hands a box it opens.
  struct Context {
    QString name;
    QString folder;
    std::shared_ptr<BoxFileSystem> files;
    Clock* clock = nullptr;
    std::function<void(const Box*)> onClose;
  };

  // Opens the files of a box and loads it (repairing a torn tail); throws on
  // failure, leaving nothing locked or open.
  static std::shared_ptr<Box> open(Context context);

  ~Box();
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  const QString& name() const { return m_context.name; }
  // The full path of the box file.
  const QString& filePath() const { return m_path; }
  bool isOpen() const { return m_open; }

  // The stored value, or absent. Throws BoxClosedError once the box is closed.
  std::optional<BoxValue> get(const BoxKey& key) const;

  // Stores the entries as one write. Memory changes at once; the result
  // completes when the append has landed. A repeated key keeps its last value.
  SharedResult<> put(const BoxKey& key, BoxValue value);
  SharedResult<> putMany(std::vector<std::pair<BoxKey, BoxValue>> entries);
  // Removes a key; nothing is written when it is absent.
  SharedResult<> deleteKey(const BoxKey& key);

  // Calls `onChange` for every change of `key` (or of every key), and `onEnd`
  // when the box closes. Throws BoxClosedError once the box is closed.
  BoxWatch watch(std::function<void(const BoxChange&)> onChange, std::optional<BoxKey> key = std::nullopt,
                 std::function<void()> onEnd = {});

  // Flushes what was appended so far to the disk.
  SharedResult<> flush();
  // Closes the files after every earlier write; closing again is no error.
  SharedResult<> close();

  // For the store's tests and diagnostics.
  std::size_t liveKeyCount() const { return m_frames.size(); }
  std::uint64_t deadEntryCount() const { return m_dead; }
  std::optional<WallTime> compactionDeferredUntil() const { return m_deferUntil; }
  // Runs a compaction now (no threshold); file-system failures come back as BoxFileError.
  SharedResult<> compact();

 private:
  // A live frame. Frames loaded at opening keep their checked bytes and are
  // decoded on first read, so that opening a large box stays cheap; their keys
  // point into m_loaded, the keys of later frames into storage of their own.
  struct StoredFrame {
    BoxFrame::KeyView key;
    std::string_view raw;  // the value's bytes in m_loaded while not yet decoded
    std::uint64_t offset = kUnplaced;
    std::uint32_t length = 0;
    mutable std::unique_ptr<BoxValue> value;
    const BoxValue& read() const;
    // A loaded frame that leaves the table may still be needed for a roll-back,
    // and its decoded value would otherwise live as long as all loaded frames.
    void dropDecoded() const {
      if (!raw.empty()) value.reset();
    }
  };
  using FramePtr = std::shared_ptr<StoredFrame>;

  // The live frames by key: open addressing with linear probing in one
  // allocation, which a large box fills much faster than a node-based map.
  class FrameTable {
   public:
    std::size_t size() const { return m_size; }
    // Makes room for `count` keys without growing.
    void reserve(std::size_t count);
    const FramePtr* find(const BoxFrame::KeyView& key) const;
    // Makes `frame` the live frame of its key and returns the one it replaced.
    FramePtr put(FramePtr frame) { return put(std::move(frame), hashOf(frame->key)); }
    FramePtr put(FramePtr frame, std::size_t hash);
    // Removes the key and returns its frame (null when absent).
    FramePtr erase(const BoxFrame::KeyView& key) { return erase(key, hashOf(key)); }
    FramePtr erase(const BoxFrame::KeyView& key, std::size_t hash);
    static std::size_t hashOf(const BoxFrame::KeyView& key);
    // Starts loading the slot a later put or erase of that hash looks at first.
    void prefetch(std::size_t hash) const;
    template <typename F>
    void forEach(F&& visit) const {
      for (const Slot& slot : m_slots)
        if (slot.frame) visit(*slot.frame);
    }

   private:
    struct Slot {
      std::size_t hash = 0;
      FramePtr frame;  // null for an empty slot
    };
    std::size_t indexOf(const BoxFrame::KeyView& key, std::size_t hash) const;
    void rehash(std::size_t capacity);

    std::vector<Slot> m_slots;  // a power of two in size, at most half full
    std::size_t m_size = 0;
  };

  static FramePtr newFrame(const BoxKey& key, BoxValue value, std::uint32_t length);

  static constexpr std::uint64_t kUnplaced = ~std::uint64_t{0};

  struct Change {
    BoxKey key;
    std::uint32_t length = 0;
    FramePtr frame;     // null for a deletion
    FramePtr previous;  // the live frame it replaced, null when none
  };
  struct Transaction {
    std::string bytes;
    std::vector<Change> changes;
  };

  explicit Box(Context context);
  void load();
  QCoro::Task<> writeTransaction(std::shared_ptr<Box> self, std::shared_ptr<Transaction> tx);
  void append(Transaction& tx);
  void rollBack(const std::shared_ptr<Transaction>& tx);
  QCoro::Task<> compactionCheck();
  QCoro::Task<> compactNow(std::shared_ptr<Box> self);
  void copyLiveFrames();
  void reopenFile();
  void emitChanges(const std::vector<BoxChange>& changes);
  void ensureOpen() const;
  template <typename Job>
  SharedResult<> runExclusive(Job job);
  QString siblingPath(const char* suffix) const;

  Context m_context;
  QString m_path;
  bool m_open = true;
  QByteArray m_loaded;  // the box file as read at opening
  FrameTable m_frames;
  std::uint64_t m_dead = 0;
  std::list<std::shared_ptr<Transaction>> m_pending;

  std::unique_ptr<BoxFile> m_file;
  std::unique_ptr<BoxFileLock> m_lock;
  std::uint64_t m_writeOffset = 0;
  bool m_compacting = false;
  std::optional<WallTime> m_deferUntil;
  SerialChain m_write;
  SerialChain m_readWrite;
  std::optional<SharedResult<>> m_closing;

  std::shared_ptr<BoxWatch::Registry> m_watchers;
};

}  // namespace zelk
