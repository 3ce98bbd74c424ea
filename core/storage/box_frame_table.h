#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/storage/box_frame.h"

namespace zelk {

// The hash of a frame key. Text keys are short ASCII names, so the hash reads
// them eight bytes at a time.
struct BoxFrameKeyHash {
  std::size_t operator()(const BoxFrame::KeyView& key) const {
    if (key.isInteger) return mix(key.integer);
    return std::hash<std::string_view>()(key.text);
  }
  static std::size_t mix(std::uint64_t h) {
    h *= 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

// The live frames of a box by key: open addressing with linear probing in one
// allocation, which a large box fills much faster than a node-based map.
// `Handle` is a nullable pointer to a frame with a `key()` that returns its
// KeyView; the table holds one handle per key.
template <typename Handle, typename Hash = BoxFrameKeyHash>
class BoxFrameTable {
 public:
  using KeyView = BoxFrame::KeyView;

  explicit BoxFrameTable(Hash hash = Hash()) : m_hash(std::move(hash)) {}

  std::size_t size() const { return m_size; }
  std::size_t capacity() const { return m_slots.size(); }

  // Makes room for `count` keys without growing.
  void reserve(std::size_t count) {
    std::size_t capacity = 16;
    while (capacity / 2 < count) capacity *= 2;
    if (capacity > m_slots.size()) rehash(capacity);
  }

  std::size_t hashOf(const KeyView& key) const { return m_hash(key); }

  const Handle* find(const KeyView& key) const {
    if (m_size == 0) return nullptr;
    const Slot& slot = m_slots[indexOf(key, stored(hashOf(key)))];
    return slot.frame ? &slot.frame : nullptr;
  }

  // Makes `frame` the live frame of its key and returns the one it replaced
  // (null when the key was new).
  Handle put(Handle frame) {
    const std::size_t hash = hashOf(frame->key());
    return put(std::move(frame), hash);
  }
  Handle put(Handle frame, std::size_t hash) {
    if ((m_size + 1) * 2 > m_slots.size()) reserve(m_size + 1);
    const std::uint32_t h = stored(hash);
    Slot& slot = m_slots[indexOf(frame->key(), h)];
    if (slot.frame) return std::exchange(slot.frame, std::move(frame));
    slot.hash = h;
    slot.frame = std::move(frame);
    ++m_size;
    return Handle();
  }

  // Removes the key and returns its frame (null when absent).
  Handle erase(const KeyView& key) { return erase(key, hashOf(key)); }
  Handle erase(const KeyView& key, std::size_t hash) {
    if (m_size == 0) return Handle();
    const std::size_t mask = m_slots.size() - 1;
    std::size_t hole = indexOf(key, stored(hash));
    if (!m_slots[hole].frame) return Handle();
    Handle removed = std::move(m_slots[hole].frame);
    --m_size;
    // Shift later members of the probe run back, so that lookups need no
    // tombstones: a slot moves into the hole when its home lies at or before it.
    for (std::size_t j = (hole + 1) & mask; m_slots[j].frame; j = (j + 1) & mask) {
      const std::size_t home = m_slots[j].hash & mask;
      if (((j - home) & mask) >= ((j - hole) & mask)) {
        m_slots[hole] = std::move(m_slots[j]);
        hole = j;
      }
    }
    m_slots[hole].frame = Handle();
    return removed;
  }

  // Starts loading the slot a later put or erase of that hash looks at first.
  void prefetch(std::size_t hash) const {
    if (!m_slots.empty()) __builtin_prefetch(&m_slots[stored(hash) & (m_slots.size() - 1)]);
  }

  template <typename F>
  void forEach(F&& visit) const {
    for (const Slot& slot : m_slots)
      if (slot.frame) visit(slot.frame);
  }

 private:
  struct Slot {
    Handle frame;  // null for an empty slot
    std::uint32_t hash = 0;
  };

  // Slots keep 32 bits of the hash: enough to place a key in any table that
  // fits in memory, and to skip most key comparisons.
  static std::uint32_t stored(std::size_t hash) { return static_cast<std::uint32_t>(hash); }

  // The slot holding the key, or the empty slot where it would go.
  std::size_t indexOf(const KeyView& key, std::uint32_t hash) const {
    const std::size_t mask = m_slots.size() - 1;
    std::size_t i = hash & mask;
    while (m_slots[i].frame && !(m_slots[i].hash == hash && m_slots[i].frame->key() == key))
      i = (i + 1) & mask;
    return i;
  }

  void rehash(std::size_t capacity) {
    std::vector<Slot> old = std::exchange(m_slots, std::vector<Slot>(capacity));
    const std::size_t mask = capacity - 1;
    for (Slot& slot : old) {
      if (!slot.frame) continue;
      std::size_t i = slot.hash & mask;
      while (m_slots[i].frame) i = (i + 1) & mask;
      m_slots[i] = std::move(slot);
    }
  }

  Hash m_hash;
  std::vector<Slot> m_slots;  // a power of two in size, at most half full
  std::size_t m_size = 0;
};

}  // namespace zelk
