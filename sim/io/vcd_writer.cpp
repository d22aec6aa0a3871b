#include "io/vcd_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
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
// space and an identifier with its newline (at most 8 characters); the
// room for it holds whole arrays copied in one go.
constexpr std::size_t kLongestChange = 32 + 80;
constexpr std::size_t kTextBytes = kFlushBytes + 2 * kLongestChange;

}  // namespace

VcdWriter::VcdWriter(std::string path)
    : path_(path), file_("VCD file", std::move(path), OutputFile::Writes::InBackground), text_(new char[kTextBytes]) {}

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
  Signal s{std::move(name), width, identifier(index), width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1};
  if (s.id.size() >= s.idLine.size())
    throw std::length_error(fmt::format("VCD {}: more signals than a dump of this writer holds", path_));
  std::copy(s.id.begin(), s.id.end(), s.idLine.begin());
  s.idLine[s.id.size()] = '\n';
  s.idLineLength = s.id.size() + 1;
  signals_.push_back(std::move(s));
  return index;
}

void VcdWriter::change(int signal, Time when, std::uint64_t value) {
  if (static_cast<std::size_t>(signal) >= signals_.size())
    throw std::out_of_range(fmt::format("VCD {}: no signal {}", path_, signal));
  Signal& s = signals_[signal];
  if (value > s.largest)
    throw std::out_of_range(fmt::format("VCD {}: value {:#x} does not fit the {} bits of {}", path_, value,
                                        s.width, s.name));
  if (!started_ || closed_) [[unlikely]] {
    if (closed_) return;
    if (when > 0) start();
  }
  // A report of the value the signal already has (from a source that
  // reports every signal of a group, as the core's mode does) changes
  // nothing: dropped here, before it costs a place in the queue.
  if (started_ && value == s.reportedValue && when >= s.reportedAt) return;
  s.reportedAt = when;
  s.reportedValue = value;
  const Change c{std::max(when, stamp_), value, signal};
  if (waiting() > ringMask_) [[unlikely]]
    grow();
  if (waiting() == 0 || at(tail_ - 1).time <= c.time) [[likely]]
    at(tail_++) = c;
  else
    insertLate(c);
  latest_ = std::max(latest_, when);
  if (waiting() < emitAt_) return;
  if (latest_ >= kReorderWindow) emitUpTo(latest_ - kReorderWindow);
  flushIfDue(latest_);
  // The changes within the window stay: the next write waits for a batch more.
  emitAt_ = waiting() + kBatch;
}

// A change earlier than the last one queued: put in its place from the
// back, where it nearly always belongs.
void VcdWriter::insertLate(const Change& c) {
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
  ringMask_ = ring_.size() - 1;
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
  for (; head_ < tail_ && at(head_).time == 0; ++head_) signals_[at(head_).signal].written = at(head_).value;

  append("$version s3c2440-sim $end\n$timescale 1ps $end\n$scope module board $end\n");
  for (const Signal& s : signals_) append(fmt::format("$var wire {} {} {} $end\n", s.width, s.id, s.name));
  append("$upscope $end\n$enddefinitions $end\n$dumpvars\n");
  for (const Signal& s : signals_)
    append(s.written ? valueText(s, *s.written) : (s.width == 1 ? "x" + s.id + "\n" : "bx " + s.id + "\n"));
  append("$end\n");
  flush(0);
}

// Picoseconds in decimal. The stamps of a busy signal share all but their
// last eight digits (100 us): those before are formatted once per 100 us,
// and copied as a whole array (the room for a change holds it).
char* VcdWriter::appendTime(char* out, Time t) {
  constexpr Time kLow = 100'000'000;
  const Time high = t / kLow;
  const auto low = static_cast<std::uint32_t>(t - high * kLow);
  if (high == 0) return std::to_chars(out, out + 8, low).ptr;
  if (high != stampHigh_ || stampHighLength_ == 0) {
    stampHigh_ = high;
    stampHighLength_ = static_cast<std::size_t>(
        std::to_chars(stampHighText_.data(), stampHighText_.data() + stampHighText_.size(), high).ptr -
        stampHighText_.data());
  }
  std::memcpy(out, stampHighText_.data(), stampHighText_.size());
  out += stampHighLength_;
  const std::uint32_t upper = low / 10000, lower = low % 10000;
  std::memcpy(out, kPairs + 2 * (upper / 100), 2);
  std::memcpy(out + 2, kPairs + 2 * (upper % 100), 2);
  std::memcpy(out + 4, kPairs + 2 * (lower / 100), 2);
  std::memcpy(out + 6, kPairs + 2 * (lower % 100), 2);
  return out + 8;
}

// Writes the waiting changes up to `horizon` in time order; a change that
// repeats its signal's value is left out.
void VcdWriter::emitUpTo(Time horizon) {
  for (; head_ < tail_; ++head_) {
    const Change& c = at(head_);
    if (c.time > horizon) break;
    Signal& s = signals_[c.signal];
    if (s.written == c.value) continue;
    s.written = c.value;
    char* out = room(2 * kLongestChange);
    if (c.time != stamp_) {
      stamp_ = c.time;
      *out++ = '#';
      out = appendTime(out, stamp_);
      *out++ = '\n';
    }
    if (s.width == 1) {
      *out++ = static_cast<char>('0' + c.value);
    } else {
      *out++ = 'b';
      out = std::to_chars(out, out + 64, c.value, 2).ptr;
      *out++ = ' ';
    }
    std::memcpy(out, s.idLine.data(), s.idLine.size());
    out += s.idLineLength;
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
