#include "io/vcd_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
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

// "00" to "99", for two decimal digits at a time.
constexpr auto kPairTable = [] {
  std::array<char, 200> t{};
  for (int i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();
constexpr const char* kPairs = kPairTable.data();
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
  if (started_ || waiting() > 0)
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
  if (waiting() < emitAt_) return;
  if (latest_ >= kReorderWindow) emitUpTo(latest_ - kReorderWindow);
  flushIfDue(latest_);
  // The changes within the window stay: the next write waits for a batch more.
  emitAt_ = waiting() + kBatch;
}

// In time order from the back, where nearly every change belongs.
void VcdWriter::queue(const Change& c) {
  if (waiting() == ring_.size()) grow();
  std::size_t i = tail_++;
  for (; i > head_ && at(i - 1).time > c.time; --i) at(i) = at(i - 1);
  at(i) = c;
}

void VcdWriter::grow() {
  std::vector<Change> bigger(2 * ring_.size());
  for (std::size_t i = head_; i < tail_; ++i) bigger[i - head_] = at(i);
  tail_ -= head_;
  head_ = 0;
  ring_ = std::move(bigger);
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
  for (; head_ < tail_ && at(head_).time == 0; ++head_) current_[at(head_).signal] = at(head_).value;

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

// Picoseconds in decimal. The stamps of a busy signal share all but their
// last eight digits (100 us): those before are formatted once per 100 us.
char* VcdWriter::appendTime(char* out, Time t) {
  constexpr Time kLow = 100'000'000;
  const Time high = t / kLow;
  auto low = static_cast<std::uint32_t>(t % kLow);
  if (high == 0) return std::to_chars(out, out + 8, low).ptr;
  if (high != stampHigh_ || stampHighLength_ == 0) {
    stampHigh_ = high;
    stampHighLength_ = static_cast<std::size_t>(std::to_chars(stampHighText_, std::end(stampHighText_), high).ptr -
                                                stampHighText_);
  }
  for (std::size_t i = 0; i < stampHighLength_; ++i) *out++ = stampHighText_[i];
  for (int i = 6; i >= 0; i -= 2, low /= 100) {
    const char* pair = kPairs + 2 * (low % 100);
    out[i] = pair[0];
    out[i + 1] = pair[1];
  }
  return out + 8;
}

// Writes the waiting changes up to `horizon` in time order; a change that
// repeats its signal's value is left out.
void VcdWriter::emitUpTo(Time horizon) {
  for (; head_ < tail_ && at(head_).time <= horizon; ++head_) {
    const Change& c = at(head_);
    auto& now = current_[c.signal];
    if (now == c.value) continue;
    now = c.value;
    char* out = room(2 * kLongestChange);
    if (c.time != stamp_) {
      stamp_ = c.time;
      *out++ = '#';
      out = appendTime(out, stamp_);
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
    for (const char ch : s.id) *out++ = ch;  // a character or two: no call
    *out++ = '\n';
    used_ = static_cast<std::size_t>(out - text_.get());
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
