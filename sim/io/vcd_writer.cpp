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

}  // namespace

VcdWriter::VcdWriter(std::string path) : path_(path), file_("VCD file", std::move(path)) {}

VcdWriter::~VcdWriter() {
  if (closed_) return;
  try {
    close(latest_);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());  // a destructor must not throw; say what was lost
  }
}

int VcdWriter::addSignal(std::string name, int width) {
  if (started_ || !pending_.empty())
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
  reported_.emplace_back();
  return index;
}

void VcdWriter::change(int signal, Time when, std::uint64_t value) {
  if (signal < 0 || signal >= static_cast<int>(signals_.size()))
    throw std::out_of_range(fmt::format("VCD {}: no signal {}", path_, signal));
  const Signal& s = signals_[signal];
  if (s.width < 64 && (value >> s.width) != 0)
    throw std::out_of_range(fmt::format("VCD {}: value {:#x} does not fit the {} bits of {}", path_, value,
                                        s.width, s.name));
  if (closed_) return;
  if (when > 0 && !started_) start();
  // A report of the value the signal already has (from a source that
  // reports every signal of a group, as the core's mode does) changes
  // nothing: dropped here, before it costs a place in the queue.
  auto& reported = reported_[signal];
  if (started_ && reported && reported->value == value && when >= reported->time) return;
  reported = Reported{when, value};
  const Change c{std::max(when, stamp_), signal, value};
  if (pending_.empty() || pending_.back().time <= c.time) {
    pending_.push_back(c);
  } else {
    auto at = pending_.end();
    while (at != pending_.begin() && std::prev(at)->time > c.time) --at;
    pending_.insert(at, c);
  }
  latest_ = std::max(latest_, when);
  if (latest_ >= kReorderWindow && pending_.front().time <= latest_ - kReorderWindow) {
    emitUpTo(latest_ - kReorderWindow);
    flushIfDue(latest_);
  }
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

// As valueText, appended without formatting: a busy signal writes millions.
void VcdWriter::appendValue(const Signal& s, std::uint64_t value) {
  if (s.width == 1) {
    text_ += value ? '1' : '0';
  } else {
    char bits[64];
    int n = 0;
    do bits[n++] = static_cast<char>('0' + (value & 1));
    while ((value >>= 1) != 0);
    text_ += 'b';
    while (n > 0) text_ += bits[--n];
    text_ += ' ';
  }
  text_ += s.id;
  text_ += '\n';
}

// The changes at time 0 reported so far give the initial values in $dumpvars.
void VcdWriter::start() {
  if (started_) return;
  started_ = true;
  auto next = pending_.begin();
  for (; next != pending_.end() && next->time == 0; ++next) current_[next->signal] = next->value;
  pending_.erase(pending_.begin(), next);

  text_ += "$version s3c2440-sim $end\n$timescale 1ps $end\n$scope module board $end\n";
  for (const Signal& s : signals_) text_ += fmt::format("$var wire {} {} {} $end\n", s.width, s.id, s.name);
  text_ += "$upscope $end\n$enddefinitions $end\n$dumpvars\n";
  for (std::size_t i = 0; i < signals_.size(); ++i) {
    const Signal& s = signals_[i];
    text_ += current_[i] ? valueText(s, *current_[i]) : (s.width == 1 ? "x" + s.id + "\n" : "bx " + s.id + "\n");
  }
  text_ += "$end\n";
  flush(0);
}

// Writes the waiting changes up to `horizon` in time order; a change that
// repeats its signal's value is left out.
void VcdWriter::emitUpTo(Time horizon) {
  for (; !pending_.empty() && pending_.front().time <= horizon; pending_.pop_front()) {
    const Change& next = pending_.front();
    auto& now = current_[next.signal];
    if (now == next.value) continue;
    now = next.value;
    if (next.time != stamp_) {
      stamp_ = next.time;
      char digits[24];
      text_ += '#';
      text_.append(digits, std::to_chars(digits, std::end(digits), stamp_).ptr);
      text_ += '\n';
    }
    appendValue(signals_[next.signal], next.value);
  }
}

void VcdWriter::flushIfDue(Time now) {
  if (text_.size() >= kFlushBytes || (!text_.empty() && now >= flushedAt_ + kFlushInterval)) flush(now);
}

void VcdWriter::flush(Time now) {
  file_.write(text_);
  file_.flush();
  text_.clear();
  flushedAt_ = now;
}

void VcdWriter::close(Time end) {
  if (closed_) return;
  start();
  emitUpTo(kNever);
  if (end > stamp_) text_ += fmt::format("#{}\n", stamp_ = end);
  flush(stamp_);
  closed_ = true;
  file_.close();
}

}  // namespace s3c2440
