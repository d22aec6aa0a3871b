// The one description of an owner's state that saving and restoring both
// read. An owner writes `void state(StateIo& io)` listing each member once,
// `io(member)`, and the same function fills a snapshot or takes it back, so
// what is saved and what is restored can never drift apart.
//
// Events are saved by their due instant and their place in the order of
// events due at the same instant; restoring puts them back in the scheduler
// exactly there. Listeners and wiring are not state: a snapshot goes back
// into a board wired like the one that made it.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace s3c2440 {

class Event;
class Scheduler;
class StateIo;

// A snapshot that cannot go back into this board: it ends early, holds more
// than was asked of it, or a length in it does not fit what it describes.
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Memory in a snapshot: pages, each shared by every snapshot that holds the
// same bytes there, so that a snapshot copies only what changed since the
// one it is taken against.
inline constexpr std::size_t kStatePageBytes = 4096;
using StatePage = std::array<std::uint8_t, kStatePageBytes>;
using StatePages = std::vector<std::shared_ptr<const StatePage>>;

template <typename T>
concept DeclaresState = requires(T& owner, StateIo& io) { owner.state(io); };

class StateIo {
 public:
  // Saving: every member is appended to bytes(), memory to pages();
  // `since` is the snapshot this one is taken against, whose pages the
  // memory's owner may share.
  explicit StateIo(Scheduler& scheduler, const StatePages* since = nullptr) : scheduler_(scheduler), since_(since) {}
  // Restoring from `data` and `pages`.
  StateIo(Scheduler& scheduler, std::span<const std::uint8_t> data, const StatePages* pages = nullptr)
      : scheduler_(scheduler), restoring_(true), input_(data), inputPages_(pages) {}

  bool restoring() const { return restoring_; }
  const std::vector<std::uint8_t>& bytes() const { return output_; }
  StatePages& pages() { return outputPages_; }
  // Restoring: throws unless every byte and page was taken.
  void finish() const {
    if (!restoring_) return;
    if (position_ != input_.size())
      throw StateError("state has " + std::to_string(input_.size() - position_) + " bytes more than the board takes");
    const std::size_t pages = inputPages_ ? inputPages_->size() : 0;
    if (page_ != pages)
      throw StateError("state has " + std::to_string(pages - page_) + " memory pages more than the board takes");
  }

  // Memory, a page at a time, as shared pages (never copied here).
  // Saving: appends `page`; sincePage() is the page of `since` at the
  // place of the next one, if it has one. Restoring: the next page.
  void page(std::shared_ptr<const StatePage> page) { outputPages_.push_back(std::move(page)); }
  const std::shared_ptr<const StatePage>* sincePage() const {
    const std::size_t index = outputPages_.size();
    return since_ && index < since_->size() ? &(*since_)[index] : nullptr;
  }
  const std::shared_ptr<const StatePage>& nextPage() {
    if (!inputPages_ || page_ >= inputPages_->size() || !(*inputPages_)[page_])
      throw StateError("state ends early: memory page " + std::to_string(page_) + " wanted of " +
                       std::to_string(inputPages_ ? inputPages_->size() : 0));
    return (*inputPages_)[page_++];
  }

  template <typename T>
    requires std::is_trivially_copyable_v<T> && (!DeclaresState<T>)
  void operator()(T& value) {
    raw(&value, sizeof value);
  }
  template <DeclaresState T>
  void operator()(T& owner) {
    owner.state(*this);
  }
  template <typename T>
  void operator()(std::optional<T>& value) {
    bool present = value.has_value();
    (*this)(present);
    if (restoring_) {
      if (!present) return value.reset();
      if (!value) value = T{};
    }
    if (present) (*this)(*value);
  }
  template <typename T, std::size_t N>
    requires(!std::is_trivially_copyable_v<T>)
  void operator()(std::array<T, N>& values) {
    for (auto& value : values) (*this)(value);
  }
  template <typename T>
  void operator()(std::vector<T>& values) { sequence(values); }
  template <typename T>
  void operator()(std::deque<T>& values) { sequence(values); }
  void operator()(std::string& text) {
    std::vector<char> chars(text.begin(), text.end());
    sequence(chars);
    if (restoring_) text.assign(chars.begin(), chars.end());
  }
  void operator()(Event& event);  // its due instant and order; back into the scheduler on restore

  // Memory: `length` bytes at `data`, as they are.
  void raw(void* data, std::size_t length) {
    if (!restoring_) {
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      output_.insert(output_.end(), bytes, bytes + length);
      return;
    }
    if (input_.size() - position_ < length)
      throw StateError("state ends early: " + std::to_string(length) + " bytes wanted at byte " +
                       std::to_string(position_) + " of " + std::to_string(input_.size()));
    std::memcpy(data, input_.data() + position_, length);
    position_ += length;
  }

 private:
  template <typename Sequence>
  void sequence(Sequence& values) {
    std::uint64_t size = values.size();
    (*this)(size);
    if (restoring_) {
      // Each element takes at least a byte: a size beyond what is left is
      // damage, caught before anything is allocated for it.
      if (size > input_.size() - position_)
        throw StateError("state holds a list of " + std::to_string(size) + " entries in " +
                         std::to_string(input_.size() - position_) + " bytes");
      values.clear();
      values.resize(size);
    }
    for (auto& value : values) (*this)(value);
  }

  Scheduler& scheduler_;
  bool restoring_ = false;
  std::vector<std::uint8_t> output_;
  std::span<const std::uint8_t> input_;
  std::size_t position_ = 0;
  const StatePages* since_ = nullptr;
  StatePages outputPages_;
  const StatePages* inputPages_ = nullptr;
  std::size_t page_ = 0;
};

}  // namespace s3c2440
