// The pixels of an image or a frame: values of its own, or a read-only view
// of memory it shares with other holders (a frame's pixels, or a buffer lent
// to it), kept alive while any view of it does. A change makes the values its
// own first, so shared memory never changes under its other holders.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace varox {

class ImagePixels {
 public:
  using value_type = std::uint16_t;
  using iterator = const std::uint16_t*;
  using const_iterator = const std::uint16_t*;

  ImagePixels() = default;
  ImagePixels(std::vector<std::uint16_t> values) : own_(std::move(values)) {}  // NOLINT: implicit, as a vector
  ImagePixels(const ImagePixels&) = default;
  ImagePixels(ImagePixels&&) noexcept = default;
  ImagePixels& operator=(const ImagePixels&) = default;
  ImagePixels& operator=(ImagePixels&&) noexcept = default;

  // A view of `n` values at `data`, which `owner` keeps alive; the values of
  // its own and their storage are let go.
  void share(std::shared_ptr<const void> owner, const std::uint16_t* data, std::size_t n) {
    std::vector<std::uint16_t>().swap(own_);
    view(std::move(owner), data, n, n);
  }
  // The same for a buffer of `held` values lent to it. Storage of its own
  // that never held values (a pooled frame's, reserved) is kept for a later
  // image; values of its own are let go with their storage.
  void lend(std::shared_ptr<const void> owner, const std::uint16_t* data, std::size_t n, std::size_t held) {
    if (!own_.empty()) std::vector<std::uint16_t>().swap(own_);
    view(std::move(owner), data, n, std::max(n, held));
  }
  // Values of its own, copied from [first, last); the storage is kept for the next.
  template <class It>
  void assign(It first, It last) {
    unshare();
    own_.assign(first, last);
  }
  void assign(std::size_t n, std::uint16_t v) {
    unshare();
    own_.assign(n, v);
  }
  // The values as its own, copied from the shared memory first if need be.
  std::vector<std::uint16_t>& own() {
    if (owner_) {
      std::vector<std::uint16_t> copy(view_, view_ + n_);
      unshare();
      own_ = std::move(copy);
    }
    return own_;
  }
  // Lets go of shared memory (the image is then empty); values of its own stay.
  void release() { unshare(); }
  // Whether the values are a view of shared memory.
  bool shared() const { return owner_ != nullptr; }

  const std::uint16_t* data() const { return owner_ ? view_ : own_.data(); }
  std::size_t size() const { return owner_ ? n_ : own_.size(); }
  bool empty() const { return size() == 0; }
  // Values it holds memory for: the storage of its own values, or the shared
  // memory it keeps alive when that is more.
  std::size_t capacity() const { return owner_ ? std::max(held_, own_.capacity()) : own_.capacity(); }
  const std::uint16_t* begin() const { return data(); }
  const std::uint16_t* end() const { return data() + size(); }
  const std::uint16_t& operator[](std::size_t i) const { return data()[i]; }

  // Changing access: on values of its own (see own()). Reading goes through
  // the const access above, which never copies.
  std::uint16_t* mutable_data() { return own().data(); }
  std::uint16_t& operator[](std::size_t i) { return own()[i]; }
  void resize(std::size_t n) { own().resize(n); }
  void resize(std::size_t n, std::uint16_t v) { own().resize(n, v); }
  void push_back(std::uint16_t v) { own().push_back(v); }
  void reserve(std::size_t n) { own_.reserve(n); }
  void clear() {
    unshare();
    own_.clear();
  }

  operator std::vector<std::uint16_t>() const { return {begin(), end()}; }  // NOLINT: implicit, as a vector

  friend bool operator==(const ImagePixels& a, const ImagePixels& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const ImagePixels& a, const std::vector<std::uint16_t>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  void view(std::shared_ptr<const void> owner, const std::uint16_t* data, std::size_t n, std::size_t held) {
    owner_ = std::move(owner);
    view_ = data;
    n_ = n;
    held_ = held;
  }
  void unshare() {
    owner_.reset();
    view_ = nullptr;
    n_ = held_ = 0;
  }
  std::vector<std::uint16_t> own_;
  std::shared_ptr<const void> owner_;
  const std::uint16_t* view_ = nullptr;
  std::size_t n_ = 0, held_ = 0;
};

}  // namespace varox
