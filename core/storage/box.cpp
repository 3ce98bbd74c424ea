#include "core/storage/box.h"

#include <algorithm>
#include <array>
#include <coroutine>
#include <cstring>
#include <map>

#include <QCoreApplication>
#include <QDebug>
#include <QMetaObject>

#include "core/storage/box_error.h"
#include "core/storage/box_frame.h"

namespace zelk {

namespace {

// Appends run from the event loop, never inside the call that made them, so
// that writes made in one turn queue up behind each other as they would with
// asynchronous file access.
struct YieldToEventLoop {
  bool await_ready() const noexcept { return QCoreApplication::instance() == nullptr; }
  void await_suspend(std::coroutine_handle<> handle) const {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
  }
  void await_resume() const noexcept {}
};

constexpr std::size_t kCopyBufferSize = 64000;
constexpr std::uint64_t kCompactionMinDead = 60;
constexpr double kCompactionMinDeadRatio = 0.15;
constexpr auto kCompactionRetryDelay = std::chrono::seconds(30);

}  // namespace

// ---- watches ----

struct BoxWatch::Registry {
  struct Listener {
    std::optional<BoxKey> key;
    std::function<void(const BoxChange&)> onChange;
    std::function<void()> onEnd;
  };
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, Listener> listeners;

  // Whether a change of `key` reaches anyone: an event carries a copy of the
  // whole value, which for a list of thousands of records costs as much as
  // the write itself.
  bool wants(const BoxKey& key) const {
    for (const auto& [id, listener] : listeners) {
      if (!listener.key || *listener.key == key) return true;
    }
    return false;
  }
};

BoxWatch::BoxWatch(BoxWatch&& other) noexcept
    : m_registry(std::move(other.m_registry)), m_id(std::exchange(other.m_id, 0)) {}

BoxWatch& BoxWatch::operator=(BoxWatch&& other) noexcept {
  if (this != &other) {
    cancel();
    m_registry = std::move(other.m_registry);
    m_id = std::exchange(other.m_id, 0);
  }
  return *this;
}

BoxWatch::~BoxWatch() { cancel(); }

void BoxWatch::cancel() {
  if (auto registry = m_registry.lock()) registry->listeners.erase(m_id);
  m_registry.reset();
  m_id = 0;
}

// ---- opening ----

Box::Box(Context context)
    : m_context(std::move(context)),
      m_path(m_context.folder + QStringLiteral("/") + m_context.name + QStringLiteral(".box")),
      m_watchers(std::make_shared<BoxWatch::Registry>()) {}

Box::~Box() = default;

QString Box::siblingPath(const char* suffix) const {
  return m_context.folder + QStringLiteral("/") + m_context.name + QString::fromLatin1(suffix);
}

std::shared_ptr<Box> Box::open(Context context) {
  std::shared_ptr<Box> box(new Box(std::move(context)));
  BoxFileSystem& files = *box->m_context.files;
  const QString lockPath = box->siblingPath(".lock");
  const QString copyPath = box->siblingPath(".boxc");

  // The lock comes first, so that a second process fails before it touches
  // any file: repairing the files here could delete the compaction copy of
  // the process that has the box open.
  box->m_lock = files.lock(lockPath);
  try {
    if (files.exists(box->m_path)) {
      files.remove(copyPath);
    } else if (files.exists(copyPath)) {
      qDebug() << "box" << box->name() << ": completing an interrupted compaction";
      files.rename(copyPath, box->m_path);
    }
    box->m_file = files.open(box->m_path, BoxFileSystem::OpenMode::Keep);
    try {
      box->load();
    } catch (const BoxFormatError& e) {
      throw BoxUnreadableError(box->m_path, e.what());
    }
  } catch (...) {
    if (box->m_file) box->m_file->close();
    box->m_file.reset();
    box->m_lock->release();
    box->m_lock.reset();
    try {
      files.remove(lockPath);
    } catch (const BoxFileError&) {
    }
    box->m_open = false;
    throw;
  }
  return box;
}

namespace {

std::uint32_t readHeadU32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(u[0]) | (static_cast<std::uint32_t>(u[1]) << 8) |
         (static_cast<std::uint32_t>(u[2]) << 16) | (static_cast<std::uint32_t>(u[3]) << 24);
}

// The bytes a key takes in a frame: its type byte and the key.
std::size_t keySize(const BoxFrame::KeyView& key) { return key.isInteger ? 5 : 2 + key.text.size(); }

}  // namespace

struct Box::OwnedFrame : StoredFrame {
  std::string headBytes;
};

Box::FramePtr Box::FramePtr::owned(OwnedFrame* frame) {
  return FramePtr(reinterpret_cast<std::uintptr_t>(frame));
}

void Box::FramePtr::destroy() { delete static_cast<OwnedFrame*>(get()); }

std::uint32_t Box::StoredFrame::length() const { return readHeadU32(head); }

BoxFrame::KeyView Box::StoredFrame::key() const {
  // Only checked keys reach a stored frame: type 0 or 1.
  if (head[4] == 0) return BoxFrame::KeyView{{}, readHeadU32(head + 5), true};
  return BoxFrame::KeyView{std::string_view(head + 6, static_cast<unsigned char>(head[5])), 0, false};
}

const BoxValue& Box::StoredFrame::read() const {
  if (!value) {
    const std::size_t from = 4 + keySize(key());
    value =
        std::make_unique<BoxValue>(BoxFrame::decodeValue(std::string_view(head + from, length() - 4 - from)));
  }
  return *value;
}

Box::FramePtr Box::newFrame(const BoxKey& key, BoxValue value, std::string_view head) {
  auto* frame = new OwnedFrame;
  frame->headBytes.assign(head.substr(0, 4 + keySize(BoxFrame::KeyView::of(key))));
  frame->head = frame->headBytes.data();
  frame->value = std::make_unique<BoxValue>(std::move(value));
  return FramePtr::owned(frame);
}

void Box::load() {
  const BoxFileBytes file = m_file->readWhole();
  const std::string_view bytes = file.bytes;
  std::size_t ownFrames = 0;
  const std::size_t end = BoxFrame::scan(
      bytes,
      [&](std::size_t frames) {
        m_pool.reserve(frames);
        m_frames.reserve(frames);
      },
      [&](std::span<const BoxFrame::Scanned> frames) {
        // Fetch the slots of a whole batch at once, so that their cache misses
        // overlap instead of coming one after another.
        std::array<std::size_t, BoxFrame::kScanBatch> hashes;
        for (std::size_t i = 0; i < frames.size(); ++i) {
          hashes[i] = m_frames.hashOf(frames[i].key);
          m_frames.prefetch(hashes[i]);
        }
        for (std::size_t i = 0; i < frames.size(); ++i) {
          const BoxFrame::Scanned& frame = frames[i];
          if (!frame.value) {
            if (m_frames.erase(frame.key, hashes[i])) ++m_dead;
            continue;
          }
          StoredFrame* stored;
          FramePtr handle;
          if (m_pool.size() < m_pool.capacity()) {
            stored = &m_pool.emplace_back();
            handle = FramePtr::pooled(stored);
          } else {
            // The pool's frames must stay where they are: a frame beyond the
            // count the scan announced gets a place of its own.
            auto* own = new OwnedFrame;
            stored = own;
            handle = FramePtr::owned(own);
            ++ownFrames;
          }
          stored->head = bytes.data() + frame.offset;
          stored->offset = frame.offset;
          stored->keepsBytes = true;
          if (m_frames.put(std::move(handle), hashes[i])) ++m_dead;
        }
      });
  keepLiveFrames(ownFrames > 0);
  m_writeOffset = end;
  if (end < bytes.size()) {
    qDebug() << "box" << name() << ": dropping" << (bytes.size() - end) << "damaged bytes at offset" << end;
    m_file->truncate(end);
  }
}

void Box::keepLiveFrames(bool ownFrames) {
  // Dead frames (earlier values of keys written again, deletions) can make up
  // most of a file between compactions: only the live ones stay in memory.
  std::size_t total = 0;
  m_frames.forEach([&total](const FramePtr& frame) {
    frame->live = true;
    total += frame->length();
  });
  m_loaded = QByteArray(static_cast<qsizetype>(total), Qt::Uninitialized);
  char* out = m_loaded.data();
  // Neighbouring live frames are copied as one run: a file without dead
  // frames is one copy, not one per frame.
  const char* runFrom = nullptr;
  std::size_t runLength = 0;
  const auto endRun = [&] {
    if (runLength > 0) std::memcpy(out, runFrom, runLength);
    out += runLength;
    runLength = 0;
  };
  const auto keep = [&](StoredFrame& frame) {
    const std::uint32_t length = frame.length();
    if (frame.head != runFrom + runLength) {
      endRun();
      runFrom = frame.head;
    }
    frame.head = out + runLength;
    frame.live = false;
    runLength += length;
  };
  // The pool lies in file order, so the bytes are read front to back.
  for (StoredFrame& frame : m_pool) {
    if (frame.live) {
      keep(frame);
    } else {
      frame.head = nullptr;  // replaced or deleted: nothing reaches it any more
    }
  }
  if (ownFrames) {
    m_frames.forEach([&keep](const FramePtr& frame) {
      if (frame->live) keep(*frame);
    });
  }
  endRun();
}

// ---- reading and watching ----

std::vector<BoxKey> Box::keys() const {
  ensureOpen();
  std::vector<BoxKey> found;
  found.reserve(m_frames.size());
  m_frames.forEach([&found](const FramePtr& frame) { found.push_back(frame->key().toKey()); });
  return found;
}

void Box::ensureOpen() const {
  if (!m_open) throw BoxClosedError("box " + m_context.name.toStdString() + " is closed");
}

std::optional<BoxValue> Box::get(const BoxKey& key) const {
  ensureOpen();
  const FramePtr* frame = m_frames.find(BoxFrame::KeyView::of(key));
  if (frame == nullptr) return std::nullopt;
  return (*frame)->read();
}

BoxWatch Box::watch(std::function<void(const BoxChange&)> onChange, std::optional<BoxKey> key,
                    std::function<void()> onEnd) {
  ensureOpen();
  const std::uint64_t id = m_watchers->nextId++;
  m_watchers->listeners.emplace(
      id, BoxWatch::Registry::Listener{std::move(key), std::move(onChange), std::move(onEnd)});
  return BoxWatch(m_watchers, id);
}

void Box::emitChanges(const std::vector<BoxChange>& changes) {
  const auto registry = m_watchers;
  for (const BoxChange& change : changes) {
    std::vector<std::uint64_t> ids;
    for (const auto& [id, listener] : registry->listeners) {
      if (!listener.key || *listener.key == change.key) ids.push_back(id);
    }
    // A listener may cancel itself or others while we call them.
    for (std::uint64_t id : ids) {
      auto it = registry->listeners.find(id);
      if (it == registry->listeners.end()) continue;
      auto onChange = it->second.onChange;
      if (onChange) onChange(change);
    }
  }
}

// ---- writing ----

SharedResult<> Box::put(const BoxKey& key, BoxValue value) {
  std::vector<std::pair<BoxKey, BoxValue>> entries;
  entries.emplace_back(key, std::move(value));
  return putMany(std::move(entries));
}

SharedResult<> Box::putMany(std::vector<std::pair<BoxKey, BoxValue>> entries) {
  if (!m_open) return SharedResult<>::failed(std::make_exception_ptr(BoxClosedError("box is closed")));

  // A repeated key keeps its last value, at the place of its first appearance.
  std::vector<std::pair<BoxKey, BoxValue>> unique;
  unique.reserve(entries.size());
  for (auto& entry : entries) {
    auto same =
        std::find_if(unique.begin(), unique.end(), [&](const auto& u) { return u.first == entry.first; });
    if (same != unique.end()) {
      same->second = std::move(entry.second);
    } else {
      unique.push_back(std::move(entry));
    }
  }

  // Encode first: a value the format cannot hold fails the write before memory changes.
  auto tx = std::make_shared<Transaction>();
  try {
    for (const auto& [key, value] : unique) {
      Change change{key, BoxFrame::append(tx->bytes, key, &value), nullptr, nullptr};
      tx->changes.push_back(std::move(change));
    }
  } catch (...) {
    return SharedResult<>::failed(std::current_exception());
  }

  std::size_t start = 0;
  for (std::size_t i = 0; i < unique.size(); ++i) {
    Change& change = tx->changes[i];
    change.frame =
        newFrame(change.key, std::move(unique[i].second), std::string_view(tx->bytes).substr(start));
    start += change.length;
  }
  return commit(std::move(tx));
}

SharedResult<> Box::putEncoded(const BoxKey& key, std::string_view value) {
  if (!m_open) return SharedResult<>::failed(std::make_exception_ptr(BoxClosedError("box is closed")));
  // The frame keeps its bytes and is decoded when first read (whoever stores
  // a value encoded seldom reads it back); the append writes the same bytes.
  auto* frame = new OwnedFrame;
  FramePtr handle = FramePtr::owned(frame);
  std::uint32_t length = 0;
  try {
    length = BoxFrame::appendEncoded(frame->headBytes, key, value);
  } catch (...) {
    return SharedResult<>::failed(std::current_exception());
  }
  frame->head = frame->headBytes.data();
  frame->keepsBytes = true;
  auto tx = std::make_shared<Transaction>();
  tx->frameBytes = frame->headBytes;
  tx->changes.push_back(Change{key, length, std::move(handle), nullptr});
  return commit(std::move(tx));
}

SharedResult<> Box::commit(std::shared_ptr<Transaction> tx) {
  std::vector<BoxChange> events;
  events.reserve(tx->changes.size());
  for (Change& change : tx->changes) {
    change.previous = m_frames.put(change.frame);
    if (change.previous) {
      change.previous->dropDecoded();
      ++m_dead;
    }
    if (m_watchers->wants(change.key)) events.push_back(BoxChange{change.key, change.frame->read(), false});
  }
  m_pending.push_back(tx);
  auto result = SharedResult<>::run(writeTransaction(shared_from_this(), tx));
  emitChanges(events);
  return result;
}

SharedResult<> Box::deleteKey(const BoxKey& key) {
  if (!m_open) return SharedResult<>::failed(std::make_exception_ptr(BoxClosedError("box is closed")));
  if (m_frames.find(BoxFrame::KeyView::of(key)) == nullptr) return SharedResult<>::completed();

  auto tx = std::make_shared<Transaction>();
  const std::uint32_t length = BoxFrame::append(tx->bytes, key, nullptr);
  tx->changes.push_back(Change{key, length, nullptr, m_frames.erase(BoxFrame::KeyView::of(key))});
  tx->changes.back().previous->dropDecoded();
  ++m_dead;
  m_pending.push_back(tx);
  auto result = SharedResult<>::run(writeTransaction(shared_from_this(), tx));
  emitChanges({BoxChange{key, std::nullopt, true}});
  return result;
}

QCoro::Task<> Box::writeTransaction(std::shared_ptr<Box> /*keepAlive*/, std::shared_ptr<Transaction> tx) {
  // The bookkeeping after the append happens inside the chain step, so that a
  // roll-back always sees the writes queued behind it still pending.
  // The step and its result stay out of the co_await expression: GCC 12
  // destroys the temporaries of such an expression twice, which released the
  // transaction while the step still held it.
  auto step = [this, tx]() -> QCoro::Task<> {
    co_await YieldToEventLoop{};
    try {
      append(*tx);
    } catch (...) {
      rollBack(tx);
      throw;
    }
    // Appends finish in order, so this is the front of the queue.
    m_pending.erase(std::find(m_pending.begin(), m_pending.end(), tx));
  };
  SharedResult<> appended = m_write.run(std::move(step));
  co_await appended;
  auto compactionCheckStep = compactionCheck();
  co_await compactionCheckStep;
}

void Box::append(Transaction& tx) {
  if (!m_file) throw BoxClosedError("box " + m_context.name.toStdString() + " has no open file");
  try {
    m_file->writeAt(m_writeOffset, tx.frameBytes.empty() ? std::string_view(tx.bytes) : tx.frameBytes);
  } catch (const BoxFileError&) {
    // Cut off whatever part of the write reached the file, so that the file
    // is as it was; the next append starts at the old write offset either way.
    try {
      m_file->truncate(m_writeOffset);
    } catch (const BoxFileError&) {
    }
    throw;
  }
  std::uint64_t offset = m_writeOffset;
  for (Change& change : tx.changes) {
    if (change.frame) change.frame->offset = offset;
    offset += change.length;
  }
  m_writeOffset = offset;
}

void Box::rollBack(const std::shared_ptr<Transaction>& tx) {
  auto self = std::find(m_pending.begin(), m_pending.end(), tx);
  if (self == m_pending.end()) return;
  std::vector<BoxChange> events;
  for (Change& change : tx->changes) {
    // A later pending write of the same key now replaces what this one replaced.
    Change* later = nullptr;
    for (auto it = std::next(self); it != m_pending.end() && later == nullptr; ++it) {
      for (Change& other : (*it)->changes) {
        if (other.key == change.key) {
          later = &other;
          break;
        }
      }
    }
    if (later != nullptr) {
      later->previous = change.previous;
      continue;
    }
    if (!m_open) continue;
    if (change.previous) {
      m_frames.put(change.previous);
      if (m_watchers->wants(change.key))
        events.push_back(BoxChange{change.key, change.previous->read(), false});
    } else {
      m_frames.erase(BoxFrame::KeyView::of(change.key));
      events.push_back(BoxChange{change.key, std::nullopt, true});
    }
  }
  m_pending.erase(self);
  emitChanges(events);
}

SharedResult<> Box::flush() {
  return m_write.run([this, self = shared_from_this()]() -> QCoro::Task<> {
    if (m_file) m_file->sync();
    co_return;
  });
}

// ---- compaction ----

template <typename Job>
SharedResult<> Box::runExclusive(Job job) {
  // A step of the read-write chain also takes its turn on the write chain: it
  // starts after every earlier append and holds back every later one.
  return m_write.run([this, job = std::move(job)]() -> QCoro::Task<> {
    auto turn = m_readWrite.run(job);
    co_await turn;
  });
}

QCoro::Task<> Box::compactionCheck() {
  if (m_deferUntil && m_context.clock->now() < *m_deferUntil) co_return;
  const auto live = m_frames.size();
  const bool worthIt =
      m_dead > kCompactionMinDead &&
      (live == 0 || static_cast<double>(m_dead) / static_cast<double>(live) > kCompactionMinDeadRatio);
  if (!worthIt) co_return;
  try {
    auto compacting = compact();
    co_await compacting;
    m_deferUntil.reset();
  } catch (const BoxFileError& error) {
    m_deferUntil = m_context.clock->now() + kCompactionRetryDelay;
    qDebug() << "box" << name() << ": compaction failed, retrying in 30 s:" << error.what();
  }
}

SharedResult<> Box::compact() {
  if (m_compacting) return SharedResult<>::completed();
  m_compacting = true;
  return SharedResult<>::run(compactNow(shared_from_this()));
}

QCoro::Task<> Box::compactNow(std::shared_ptr<Box> /*keepAlive*/) {
  // The step and its result stay out of the co_await expression: GCC 12
  // destroys a lambda made there twice, which frees whatever it captured.
  auto step = [this]() -> QCoro::Task<> {
    struct ClearFlag {
      bool& flag;
      ~ClearFlag() { flag = false; }
    } clear{m_compacting};
    if (!m_file) co_return;  // closed meanwhile
    copyLiveFrames();
  };
  SharedResult<> compacted = runExclusive(std::move(step));
  co_await compacted;
}

void Box::copyLiveFrames() {
  BoxFileSystem& files = *m_context.files;
  const QString copyPath = siblingPath(".boxc");

  // Besides the live frames, keep the frames that a pending write replaced:
  // should that write fail, its roll-back puts them back, and they must still
  // be in the file then.
  std::vector<StoredFrame*> frames;
  frames.reserve(m_frames.size());
  m_frames.forEach([&](const FramePtr& frame) {
    if (frame->offset != kUnplaced) frames.push_back(frame.get());
  });
  for (const auto& tx : m_pending) {
    for (const Change& change : tx->changes) {
      if (change.previous && change.previous->offset != kUnplaced) frames.push_back(change.previous.get());
    }
  }
  std::sort(frames.begin(), frames.end(),
            [](const StoredFrame* a, const StoredFrame* b) { return a->offset < b->offset; });
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());

  bool handlesClosed = false;
  try {
    auto copy = files.open(copyPath, BoxFileSystem::OpenMode::Empty);
    std::string readBuffer(kCopyBufferSize, '\0');
    std::uint64_t readStart = 0;
    std::size_t readLength = 0;
    std::string writeBuffer;
    writeBuffer.reserve(kCopyBufferSize * 2);
    std::uint64_t written = 0;

    for (const StoredFrame* frame : frames) {
      std::uint64_t at = frame->offset;
      std::uint64_t left = frame->length();
      while (left > 0) {
        if (at < readStart || at >= readStart + readLength) {
          readStart = at;
          readLength = m_file->readAt(at, readBuffer.data(), readBuffer.size());
          if (readLength == 0)
            throw BoxError("box " + name().toStdString() + ": unexpected end of file while compacting");
        }
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, readStart + readLength - at));
        writeBuffer.append(readBuffer, static_cast<std::size_t>(at - readStart), take);
        at += take;
        left -= take;
        if (writeBuffer.size() >= kCopyBufferSize) {
          copy->writeAt(written, writeBuffer);
          written += writeBuffer.size();
          writeBuffer.clear();
        }
      }
    }
    if (!writeBuffer.empty()) copy->writeAt(written, writeBuffer);
    // The copy must be on the disk before it replaces the box file: a power cut
    // after the rename could otherwise leave an empty box.
    copy->sync();
    copy->close();

    handlesClosed = true;
    m_file->close();
    files.rename(copyPath, m_path);
    std::uint64_t offset = 0;
    for (StoredFrame* frame : frames) {
      frame->offset = offset;
      offset += frame->length();
    }
    reopenFile();
    // Frames kept for a roll-back are not counted: they turn dead only when
    // their pending writes land, and counting them would start a compaction
    // after every write while a long queue drains.
    m_dead = 0;
  } catch (const BoxFileError&) {
    if (handlesClosed) {
      reopenFile();
    } else {
      try {
        m_file->sync();
      } catch (const BoxFileError&) {
      }
    }
    try {
      files.remove(copyPath);
    } catch (const BoxFileError&) {
    }
    throw;
  } catch (...) {
    try {
      files.remove(copyPath);
    } catch (const BoxFileError&) {
    }
    throw;
  }
  try {
    files.remove(copyPath);
  } catch (const BoxFileError&) {
  }
}

void Box::reopenFile() {
  if (m_file) m_file->close();
  m_file.reset();
  m_file = m_context.files->open(m_path, BoxFileSystem::OpenMode::Keep);
  m_writeOffset = m_file->size();
}

// ---- closing ----

SharedResult<> Box::close() {
  if (m_closing) return *m_closing;
  if (!m_open) return SharedResult<>::completed();
  m_open = false;
  auto registry = std::exchange(m_watchers, std::make_shared<BoxWatch::Registry>());
  auto listeners = std::move(registry->listeners);
  registry->listeners.clear();
  for (auto& [id, listener] : listeners) {
    if (listener.onEnd) listener.onEnd();
  }
  if (m_context.onClose) m_context.onClose(this);

  m_closing = runExclusive([this, self = shared_from_this()]() -> QCoro::Task<> {
    if (m_file) m_file->close();
    m_file.reset();
    if (m_lock) m_lock->release();
    m_lock.reset();
    m_context.files->remove(siblingPath(".lock"));
    co_return;
  });
  return *m_closing;
}

}  // namespace zelk
