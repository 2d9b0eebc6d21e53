#ifndef SERVERLIST_COMMON_ZEROED_ARRAY_H_
#define SERVERLIST_COMMON_ZEROED_ARRAY_H_

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

// A fixed number of T whose bytes are all zero at first, for the slots of a hash table. A table
// spreads its entries over all of its memory, so every page of a large one is touched soon: such
// an array is mapped with all its pages at once, which costs the system far less than a page
// fault for each (in a virtual machine, several microseconds apiece). A small one comes from
// calloc.
template <typename T>
class ZeroedArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  ZeroedArray() = default;
  explicit ZeroedArray(std::size_t size) : size_(size) {
    if (size == 0) {
      return;
    }
    if (bytes() >= kMapFrom) {
      void* mapped = ::mmap(nullptr, bytes(), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
      data_ = mapped == MAP_FAILED ? nullptr : static_cast<T*>(mapped);
    } else {
      data_ = static_cast<T*>(std::calloc(size, sizeof(T)));
    }
    if (data_ == nullptr) {
      throw std::bad_alloc();
    }
  }
  ZeroedArray(ZeroedArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  ZeroedArray& operator=(ZeroedArray&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ZeroedArray(const ZeroedArray&) = delete;
  ZeroedArray& operator=(const ZeroedArray&) = delete;
  ~ZeroedArray() { release(); }

  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

 private:
  static constexpr std::size_t kMapFrom = std::size_t{256} << 10;

  std::size_t bytes() const { return size_ * sizeof(T); }
  void release() {
    if (data_ == nullptr) {
      return;
    }
    if (bytes() >= kMapFrom) {
      ::munmap(data_, bytes());
    } else {
      std::free(data_);
    }
    data_ = nullptr;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
};

#endif  // SERVERLIST_COMMON_ZEROED_ARRAY_H_
