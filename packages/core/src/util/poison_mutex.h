#pragma once
// A mutex that remembers when a holder failed (left its scope by an exception) while holding it.
// std::mutex has no such notion; the commit notifier relies on it to refuse a half-updated flag.

#include <exception>
#include <mutex>

namespace tandrel {

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    std::unique_lock<std::mutex>& lock() { return lock_; }

   private:
    friend class PoisonMutex;
    Guard(PoisonMutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_at_entry_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Takes the lock; `poisoned` tells whether an earlier holder failed while holding it.
  Guard lock(bool& poisoned) {
    std::unique_lock<std::mutex> l(mutex_);
    poisoned = poisoned_;
    return Guard(this, std::move(l));
  }

  // Test hook: marks the mutex as abandoned by a failed holder.
  void poison_for_test() {
    std::lock_guard<std::mutex> l(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace tandrel
