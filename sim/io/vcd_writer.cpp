#include "io/vcd_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <stdexcept>

namespace s3c2440 {

namespace {

// Identifier codes: printable ASCII from '!' to '~', in base 94.
std::string identifier(int index) {
  std::string id;
  do {
    id += static_cast<char>('!' + index % 94);
    index /= 94;
  } while (index > 0);
  return id;
}

constexpr std::size_t kFlushBytes = 64 * 1024;
// The longest line a change takes: "#" and 20 digits, or "b", 64 digits, a
// space and an identifier (at most 4 characters for the signals a dump can hold).
constexpr std::size_t kLongestChange = 24 + 72;
constexpr std::size_t kTextBytes = kFlushBytes + 2 * kLongestChange;

}  // namespace

VcdWriter::VcdWriter(std::string path)
    : path_(path), file_("VCD file", std::move(path)), text_(new char[kTextBytes]) {}

VcdWriter::~VcdWriter() {
  if (closed_) return;
  try {
    close(latest_);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());  // a destructor must not throw; say what was lost
  }
}

int VcdWriter::addSignal(std::string name, int width) {
  if (started_ || pending_.size() > head_)
    throw std::logic_error(fmt::format("VCD {}: signal {} added after the first change", path_, name));
  if (width < 1 || width > 64)
    throw std::invalid_argument(fmt::format("VCD {}: signal {} is {} bits wide; 1 to 64 are possible", path_,
                                            name, width));
  if (name.empty() || name.find_first_of(" \t\r\n") != std::string::npos)
    throw std::invalid_argument(fmt::format("VCD {}: signal name '{}' is empty or holds white space", path_,
                                            name));
  const int index = static_cast<int>(signals_.size());
  signals_.push_back({std::move(name), width, identifier(index)});
  current_.emplace_back();
  return index;
}

void VcdWriter::change(int signal, Time when, std::uint64_t value) {
  if (signal < 0 || signal >= static_cast<int>(signals_.size()))
    throw std::out_of_range(fmt::format("VCD {}: no signal {}", path_, signal));
  Signal& s = signals_[signal];
  if (s.width < 64 && (value >> s.width) != 0)
    throw std::out_of_range(fmt::format("VCD {}: value {:#x} does not fit the {} bits of {}", path_, value,
                                        s.width, s.name));
  if (closed_) return;
  if (when > 0 && !started_) start();
  // A report of the value the signal already has (from a source that
  // reports every signal of a group, as the core's mode does) changes
  // nothing: dropped here, before it costs a place in the queue.
  if (started_ && s.reported && s.reportedValue == value && when >= s.reportedAt) return;
  s.reported = true;
  s.reportedAt = when;
  s.reportedValue = value;
  queue({std::max(when, stamp_), value, signal});
  latest_ = std::max(latest_, when);
  if (pending_.size() - head_ < emitAt_) return;
  if (latest_ >= kReorderWindow) emitUpTo(latest_ - kReorderWindow);
  flushIfDue(latest_);
  // The changes within the window stay: the next write waits for a batch more.
  emitAt_ = pending_.size() - head_ + kBatch;
}

// In time order from the back, where nearly every change belongs.
void VcdWriter::queue(const Change& c) {
  if (pending_.size() == head_ || pending_.back().time <= c.time) return pending_.push_back(c);
  std::size_t at = pending_.size();
  while (at > head_ && pending_[at - 1].time > c.time) --at;
  pending_.insert(pending_.begin() + static_cast<std::ptrdiff_t>(at), c);
}

void VcdWriter::advance(Time now) {
  if (closed_) return;
  if (!started_) start();
  if (now >= kReorderWindow) emitUpTo(now - kReorderWindow);
  flushIfDue(now);
}

std::string VcdWriter::valueText(const Signal& s, std::uint64_t value) const {
  return s.width == 1 ? fmt::format("{}{}\n", value, s.id) : fmt::format("b{:b} {}\n", value, s.id);
}

// Space for `bytes` at the end of the text, which goes to the file first
// if it would not hold them (the file's own buffer: not yet a flush).
char* VcdWriter::room(std::size_t bytes) {
  if (used_ + bytes > kTextBytes) {
    file_.write(std::string_view(text_.get(), used_));
    used_ = 0;
  }
  return text_.get() + used_;
}

void VcdWriter::append(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = std::min(text.size(), kTextBytes - used_);
    std::copy_n(text.data(), n, room(n));
    used_ += n;
    text.remove_prefix(n);
  }
}

// The changes at time 0 reported so far give the initial values in $dumpvars.
void VcdWriter::start() {
  if (started_) return;
  started_ = true;
  std::size_t next = head_;
  for (; next < pending_.size() && pending_[next].time == 0; ++next) current_[pending_[next].signal] = pending_[next].value;
  head_ = next;

  append("$version s3c2440-sim $end\n$timescale 1ps $end\n$scope module board $end\n");
  for (const Signal& s : signals_) append(fmt::format("$var wire {} {} {} $end\n", s.width, s.id, s.name));
  append("$upscope $end\n$enddefinitions $end\n$dumpvars\n");
  for (std::size_t i = 0; i < signals_.size(); ++i) {
    const Signal& s = signals_[i];
    append(current_[i] ? valueText(s, *current_[i]) : (s.width == 1 ? "x" + s.id + "\n" : "bx " + s.id + "\n"));
  }
  append("$end\n");
  flush(0);
}

// Writes the waiting changes up to `horizon` in time order; a change that
// repeats its signal's value is left out.
void VcdWriter::emitUpTo(Time horizon) {
  std::size_t next = head_;
  for (; next < pending_.size() && pending_[next].time <= horizon; ++next) {
    const Change& c = pending_[next];
    auto& now = current_[c.signal];
    if (now == c.value) continue;
    now = c.value;
    char* out = room(2 * kLongestChange);
    if (c.time != stamp_) {
      stamp_ = c.time;
      *out++ = '#';
      out = std::to_chars(out, out + 20, stamp_).ptr;
      *out++ = '\n';
    }
    const Signal& s = signals_[c.signal];
    if (s.width == 1) {
      *out++ = c.value ? '1' : '0';
    } else {
      *out++ = 'b';
      out = std::to_chars(out, out + 64, c.value, 2).ptr;
      *out++ = ' ';
    }
    out = std::copy(s.id.begin(), s.id.end(), out);
    *out++ = '\n';
    used_ = static_cast<std::size_t>(out - text_.get());
  }
  head_ = next;
  // The written front goes once it is the larger part: each change is moved at most once more.
  if (head_ > pending_.size() / 2) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

void VcdWriter::flushIfDue(Time now) {
  if (used_ >= kFlushBytes || (used_ != 0 && now >= flushedAt_ + kFlushInterval)) flush(now);
}

void VcdWriter::flush(Time now) {
  file_.write(std::string_view(text_.get(), used_));
  file_.flush();
  used_ = 0;
  flushedAt_ = now;
}

void VcdWriter::close(Time end) {
  if (closed_) return;
  start();
  emitUpTo(kNever);
  if (end > stamp_) append(fmt::format("#{}\n", stamp_ = end));
  flush(stamp_);
  closed_ = true;
  file_.close();
}

}  // namespace s3c2440
