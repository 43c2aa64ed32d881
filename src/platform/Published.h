#pragma once

#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace vk {

// Ends a subscription when destroyed.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  Subscription(Subscription&& o) noexcept : cancel_(std::exchange(o.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      cancel();
      cancel_ = std::exchange(o.cancel_, nullptr);
    }
    return *this;
  }
  ~Subscription() { cancel(); }
  bool isActive() const { return static_cast<bool>(cancel_); }
  void cancel() {
    if (cancel_) std::exchange(cancel_, nullptr)();
  }

 private:
  std::function<void()> cancel_;
};

// Sends values to its subscribers, on the caller's thread (always main here).
template <typename T>
class Subject {
 public:
  using Receiver = std::function<void(const T&)>;

  Subject() : receivers_(std::make_shared<Receivers>()) {}

  [[nodiscard]] Subscription subscribe(Receiver receiver) const {
    auto id = receivers_->next++;
    receivers_->map.emplace(id, std::move(receiver));
    std::weak_ptr<Receivers> weak = receivers_;
    return Subscription([weak, id] {
      if (auto r = weak.lock()) r->map.erase(id);
    });
  }

  void send(const T& value) {
    // Copy first: a receiver may subscribe or cancel while being called.
    auto snapshot = receivers_->map;
    for (auto& [id, receiver] : snapshot) {
      if (receivers_->map.count(id)) receiver(value);
    }
  }

  size_t subscriberCount() const { return receivers_->map.size(); }

 private:
  struct Receivers {
    std::map<size_t, Receiver> map;
    size_t next = 0;
  };
  std::shared_ptr<Receivers> receivers_;
};

// A value whose changes are published. A new subscriber receives the current
// value at once, then every later one.
template <typename T>
class Published {
 public:
  Published() = default;
  explicit Published(T initial) : value_(std::move(initial)) {}

  const T& value() const { return value_; }
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }

  void set(T value) {
    value_ = std::move(value);
    subject_.send(value_);
  }
  Published& operator=(T value) {
    set(std::move(value));
    return *this;
  }

  [[nodiscard]] Subscription subscribe(typename Subject<T>::Receiver receiver) const {
    receiver(value_);
    return subject_.subscribe(std::move(receiver));
  }

 private:
  T value_{};
  Subject<T> subject_;
};

}  // namespace vk
