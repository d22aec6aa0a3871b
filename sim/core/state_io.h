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

template <typename T>
concept DeclaresState = requires(T& owner, StateIo& io) { owner.state(io); };

class StateIo {
 public:
  // Saving: every member is appended to bytes().
  explicit StateIo(Scheduler& scheduler) : scheduler_(scheduler) {}
  // Restoring from `data`.
  StateIo(Scheduler& scheduler, std::span<const std::uint8_t> data)
      : scheduler_(scheduler), restoring_(true), input_(data) {}

  bool restoring() const { return restoring_; }
  const std::vector<std::uint8_t>& bytes() const { return output_; }
  // Restoring: throws unless every byte was taken.
  void finish() const {
    if (restoring_ && position_ != input_.size())
      throw StateError("state has " + std::to_string(input_.size() - position_) + " bytes more than the board takes");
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
};

}  // namespace s3c2440
