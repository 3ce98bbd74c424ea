#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <QString>

#include "core/base/clock.h"
#include "core/base/serial_chain.h"
#include "core/base/shared_result.h"
#include "core/storage/box_file.h"
#include "core/storage/box_frame.h"
#include "core/storage/box_frame_table.h"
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
  // Every key that holds a value, in no particular order.
  std::vector<BoxKey> keys() const;

  // Stores the entries as one write. Memory changes at once; the result
  // completes when the append has landed. A repeated key keeps its last value.
  SharedResult<> put(const BoxKey& key, BoxValue value);
  SharedResult<> putMany(std::vector<std::pair<BoxKey, BoxValue>> entries);
  // As put, with the value already encoded (BoxFrame::appendEncoded): a caller
  // that keeps the encodings of the parts of a large value does not encode it
  // all again for every change. Bytes that are not one readable value fail
  // the write before memory changes.
  SharedResult<> putEncoded(const BoxKey& key, std::string_view value);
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
  static constexpr std::uint64_t kUnplaced = ~std::uint64_t{0};

  // A live frame. Frames loaded at opening keep their checked bytes in
  // m_loaded and are decoded on first read, so that opening a large box stays
  // cheap; later frames keep a copy of their first bytes and their value, or,
  // when stored already encoded, a copy of all their bytes, read like those.
  struct StoredFrame {
    const char* head = nullptr;  // the frame's length field, key type and key, as in the file
    std::uint64_t offset = kUnplaced;
    mutable std::unique_ptr<BoxValue> value;
    std::uint32_t refs = 0;  // handles on a frame that is not pooled
    // The value's bytes follow head: a frame loaded at opening (head lies in
    // m_loaded) or one stored already encoded.
    bool keepsBytes = false;
    bool live = false;  // marks the frames kept while a box is opened

    std::uint32_t length() const;
    BoxFrame::KeyView key() const;
    const BoxValue& read() const;
    // A frame with its bytes that leaves the table may still be needed for a
    // roll-back, and its decoded value would otherwise live as long as it.
    void dropDecoded() const {
      if (keepsBytes) value.reset();
    }
  };
  struct OwnedFrame;

  // A handle on a frame. Frames loaded at opening live in one pool for the
  // life of the box and are handed out uncounted; every other frame is counted
  // and freed with its last handle. A pooled handle never touches its frame
  // when it is copied or dropped, so a handle that a finished write drops after
  // the box is gone stays harmless.
  class FramePtr {
   public:
    FramePtr() = default;
    FramePtr(std::nullptr_t) {}
    static FramePtr pooled(StoredFrame* frame) {
      return FramePtr(reinterpret_cast<std::uintptr_t>(frame) | kPooled);
    }
    static FramePtr owned(OwnedFrame* frame);
    FramePtr(const FramePtr& other) : m_bits(other.m_bits) { retain(); }
    FramePtr(FramePtr&& other) noexcept : m_bits(std::exchange(other.m_bits, 0)) {}
    FramePtr& operator=(const FramePtr& other) {
      if (this != &other) {
        FramePtr copy(other);
        std::swap(m_bits, copy.m_bits);
      }
      return *this;
    }
    FramePtr& operator=(FramePtr&& other) noexcept {
      if (this != &other) {
        release();
        m_bits = std::exchange(other.m_bits, 0);
      }
      return *this;
    }
    ~FramePtr() { release(); }

    StoredFrame* get() const { return reinterpret_cast<StoredFrame*>(m_bits & ~kPooled); }
    StoredFrame* operator->() const { return get(); }
    StoredFrame& operator*() const { return *get(); }
    explicit operator bool() const { return m_bits != 0; }

   private:
    static constexpr std::uintptr_t kPooled = 1;
    explicit FramePtr(std::uintptr_t bits) : m_bits(bits) { retain(); }
    void retain() {
      if (m_bits != 0 && (m_bits & kPooled) == 0) ++get()->refs;
    }
    void release() {
      if (m_bits != 0 && (m_bits & kPooled) == 0 && --get()->refs == 0) destroy();
      m_bits = 0;
    }
    void destroy();

    std::uintptr_t m_bits = 0;
  };
  using FrameTable = BoxFrameTable<FramePtr>;

  // A frame of its own, its first bytes copied from `head` (the start of its
  // encoded form).
  static FramePtr newFrame(const BoxKey& key, BoxValue value, std::string_view head);

  struct Change {
    BoxKey key;
    std::uint32_t length = 0;
    FramePtr frame;     // null for a deletion
    FramePtr previous;  // the live frame it replaced, null when none
  };
  struct Transaction {
    std::string bytes;
    // Instead of `bytes`: the bytes of the one frame it stores, which that
    // frame keeps (a put of an encoded value).
    std::string_view frameBytes;
    std::vector<Change> changes;
  };

  explicit Box(Context context);
  void load();
  // Copies the live frames read at opening into m_loaded; `ownFrames` when
  // some of them lie outside the pool.
  void keepLiveFrames(bool ownFrames);
  // Puts the transaction's frames in place and queues its append.
  SharedResult<> commit(std::shared_ptr<Transaction> tx);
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
  QByteArray m_loaded;              // the live frames of the box file as read at opening
  std::vector<StoredFrame> m_pool;  // the frames loaded at opening; never grows after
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
