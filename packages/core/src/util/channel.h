#pragma once
// An unbounded multi-producer, single-consumer channel. The receiver learns that the channel is
// closed once every sender is gone and the queue is drained; a sender learns that nobody will
// ever read its message once the receiver is gone.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tandrel {

enum class RecvStatus : std::uint8_t { Ok, Timeout, Empty, Closed };

template <class T>
struct Received {
  RecvStatus status;
  std::optional<T> value;  // set exactly when status is Ok

  explicit operator bool() const { return status == RecvStatus::Ok; }
};

namespace channel_detail {

template <class T>
struct Core {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};

}  // namespace channel_detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel();

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`; false (and the value is dropped) when the receiver is gone.
  bool send(T value) {
    if (!core_) return false;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return false;
      core_->queue.push_back(std::move(value));
    }
    core_->ready.notify_one();
    return true;
  }

  // Queues every value in one step, so the receiver sees all or none of them.
  bool send_all(std::vector<T> values) {
    if (!core_) return false;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return false;
      for (auto& v : values) core_->queue.push_back(std::move(v));
    }
    core_->ready.notify_one();
    return true;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Sender(std::shared_ptr<channel_detail::Core<T>> core) : core_(std::move(core)) {}

  void release() {
    if (!core_) return;
    bool last;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->ready.notify_all();
    core_.reset();
  }

  std::shared_ptr<channel_detail::Core<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Blocks until a value arrives or the channel is closed.
  Received<T> recv() {
    if (!core_) return {RecvStatus::Closed, std::nullopt};
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
    return take(lock);
  }

  // Like recv, but gives up with Timeout after `timeout`.
  template <class Rep, class Period>
  Received<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    if (!core_) return {RecvStatus::Closed, std::nullopt};
    std::unique_lock lock(core_->mutex);
    bool ready = core_->ready.wait_for(lock, timeout,
                                       [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (!ready) return {RecvStatus::Timeout, std::nullopt};
    return take(lock);
  }

  // Never blocks: Empty when nothing is queued but senders remain.
  Received<T> try_recv() {
    if (!core_) return {RecvStatus::Closed, std::nullopt};
    std::unique_lock lock(core_->mutex);
    if (core_->queue.empty() && core_->senders != 0) return {RecvStatus::Empty, std::nullopt};
    return take(lock);
  }

  // Refuses further sends and drops what is still queued (outside the lock, since dropping a
  // value may run arbitrary destructors).
  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      dropped.swap(core_->queue);
    }
    core_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<channel_detail::Core<T>> core) : core_(std::move(core)) {}

  Received<T> take(std::unique_lock<std::mutex>&) {
    if (core_->queue.empty()) return {RecvStatus::Closed, std::nullopt};
    Received<T> out{RecvStatus::Ok, std::nullopt};
    out.value.emplace(std::move(core_->queue.front()));
    core_->queue.pop_front();
    return out;
  }

  std::shared_ptr<channel_detail::Core<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<channel_detail::Core<T>>();
  core->senders = 1;
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace tandrel
