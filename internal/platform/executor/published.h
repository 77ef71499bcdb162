// A value that one writer at a time replaces and many threads read: the
// active theme, a template set's compiled views.
//
// Copying a std::shared_ptr writes its reference count, and when every
// thread copies the same one, each render waits for that count's cache line
// to come over from another core. Here each thread keeps the last value it
// read under a reference count of its own, so a read of an unchanged value
// writes only memory of its own thread; a store is seen by the next read on
// every thread.
//
// The cost: a thread keeps the last values it read alive, after they were
// replaced, until it reads others (or ends).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace nabix::executor {

namespace internal {
// Versions are unique across every Published in the process, so a thread's
// slot can never take one instance's value for another's.
inline std::atomic<uint64_t> published_versions{0};
}  // namespace internal

template <typename T>
class Published {
 public:
  explicit Published(std::shared_ptr<const T> value = nullptr) { Store(std::move(value)); }
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  void Store(std::shared_ptr<const T> value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
    version_.store(NextVersion(), std::memory_order_release);
  }

  // Stores `value` only if the current value is `expected`; true when it did.
  bool CompareAndStore(const std::shared_ptr<const T>& expected, std::shared_ptr<const T> value) {
    std::lock_guard lock(mu_);
    if (value_.get() != expected.get()) return false;
    value_ = std::move(value);
    version_.store(NextVersion(), std::memory_order_release);
    return true;
  }

  // The current value.
  std::shared_ptr<const T> Load() const {
    // A few slots: a thread may read several instances by turns.
    thread_local Slots slots;
    const uint64_t version = version_.load(std::memory_order_acquire);
    for (const Slot& slot : slots.slot) {
      if (slot.version == version) return slot.local;
    }
    std::shared_ptr<const T> global;
    uint64_t read;
    {
      std::lock_guard lock(mu_);
      global = value_;
      read = version_.load(std::memory_order_relaxed);
    }
    Slot& slot = slots.slot[slots.next++ % kSlots];
    slot.local = Localize(std::move(global));
    slot.version = read;
    return slot.local;
  }

 private:
  static constexpr size_t kSlots = 4;
  struct Slot {
    uint64_t version = 0;
    std::shared_ptr<const T> local;
  };
  struct Slots {
    Slot slot[kSlots];
    size_t next = 0;
  };

  static uint64_t NextVersion() {
    return internal::published_versions.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  // The same object under a count of this thread's own, which holds one
  // reference to the shared count.
  static std::shared_ptr<const T> Localize(std::shared_ptr<const T> global) {
    if (!global) return nullptr;
    const T* raw = global.get();
    auto holder = std::make_shared<const std::shared_ptr<const T>>(std::move(global));
    return std::shared_ptr<const T>(std::move(holder), raw);
  }

  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
  std::atomic<uint64_t> version_{0};
};

}  // namespace nabix::executor
