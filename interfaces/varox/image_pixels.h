// The pixels of a published image: values of its own, or a read-only view of
// a frame's pixels that it shares with the other consumers of that frame (the
// frame stays alive while any view of it does). A change makes the values the
// image's own first, so a shared frame never changes under its other holders.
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

  // A view of `n` values at `data`, which `owner` keeps alive; the image's
  // own values (and their storage) are let go.
  void share(std::shared_ptr<const void> owner, const std::uint16_t* data, std::size_t n) {
    std::vector<std::uint16_t>().swap(own_);
    owner_ = std::move(owner);
    view_ = data;
    n_ = n;
  }
  // Values of its own, copied from [first, last); the storage is kept for the next.
  void assign(const std::uint16_t* first, const std::uint16_t* last) {
    unshare();
    own_.assign(first, last);
  }
  // The values as the image's own, copied from the shared frame first if need be.
  std::vector<std::uint16_t>& own() {
    if (owner_) {
      std::vector<std::uint16_t> copy(view_, view_ + n_);
      unshare();
      own_ = std::move(copy);
    }
    return own_;
  }
  // Lets go of a shared frame (the image is then empty); values of its own stay.
  void release() { unshare(); }
  // Whether the values are a view of a shared frame.
  bool shared() const { return owner_ != nullptr; }

  const std::uint16_t* data() const { return owner_ ? view_ : own_.data(); }
  std::size_t size() const { return owner_ ? n_ : own_.size(); }
  bool empty() const { return size() == 0; }
  const std::uint16_t* begin() const { return data(); }
  const std::uint16_t* end() const { return data() + size(); }
  const std::uint16_t& operator[](std::size_t i) const { return data()[i]; }
  std::uint16_t& operator[](std::size_t i) { return own()[i]; }
  operator std::vector<std::uint16_t>() const { return {begin(), end()}; }  // NOLINT: implicit, as a vector

  friend bool operator==(const ImagePixels& a, const ImagePixels& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const ImagePixels& a, const std::vector<std::uint16_t>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  void unshare() {
    owner_.reset();
    view_ = nullptr;
    n_ = 0;
  }
  std::vector<std::uint16_t> own_;
  std::shared_ptr<const void> owner_;
  const std::uint16_t* view_ = nullptr;
  std::size_t n_ = 0;
};

}  // namespace varox
