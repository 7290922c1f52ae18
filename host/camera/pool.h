// A bounded pool of reusable objects handed out as shared pointers: when the
// last holder lets go, the object goes back to the pool (its storage kept, so
// a pixel vector is not allocated again). Objects may outlive the pool.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace varox::detail {

template <class T>
class Pool {
 public:
  // At most `limit` objects are out at once. `recycle`, when given, runs on
  // an object its last holder let go, before it waits in the pool (to let go
  // of what it shares with others, for example).
  explicit Pool(std::size_t limit, void (*recycle)(T&) = nullptr) : st_(std::make_shared<State>()) {
    st_->limit = limit;
    st_->recycle = recycle;
  }

  // An object (as its last holder left it, or new), or null when `limit`
  // objects are out.
  std::shared_ptr<T> acquire() {
    std::unique_ptr<T> obj;
    {
      std::lock_guard<std::mutex> lk(st_->mx);
      if (st_->out >= st_->limit) return nullptr;
      ++st_->out;
      if (!st_->free.empty()) {
        obj = std::move(st_->free.back());
        st_->free.pop_back();
      }
    }
    if (!obj) {
      try {
        obj = std::make_unique<T>();
      } catch (...) {
        std::lock_guard<std::mutex> lk(st_->mx);
        --st_->out;
        throw;
      }
    }
    std::shared_ptr<State> st = st_;
    return std::shared_ptr<T>(obj.release(), [st](T* p) {
      std::unique_ptr<T> back(p);
      if (st->recycle) st->recycle(*back);
      std::lock_guard<std::mutex> lk(st->mx);
      --st->out;
      if (st->free.size() < st->limit) st->free.push_back(std::move(back));
    });
  }

  std::size_t in_use() const {
    std::lock_guard<std::mutex> lk(st_->mx);
    return st_->out;
  }
  std::size_t limit() const {
    std::lock_guard<std::mutex> lk(st_->mx);
    return st_->limit;
  }
  void set_limit(std::size_t limit) {
    std::lock_guard<std::mutex> lk(st_->mx);
    st_->limit = limit;
    while (st_->free.size() > limit) st_->free.pop_back();
  }

 private:
  struct State {
    mutable std::mutex mx;
    std::vector<std::unique_ptr<T>> free;
    std::size_t limit = 0;
    std::size_t out = 0;
    void (*recycle)(T&) = nullptr;
  };
  std::shared_ptr<State> st_;
};

}  // namespace varox::detail
