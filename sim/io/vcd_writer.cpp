#include "io/vcd_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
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
  pending_.push_back({std::max(when, stamp_), signal, value});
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

// The changes at time 0 reported so far give the initial values in $dumpvars.
void VcdWriter::start() {
  if (started_) return;
  started_ = true;
  std::stable_sort(pending_.begin(), pending_.end(), [](auto& a, auto& b) { return a.time < b.time; });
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
  std::stable_sort(pending_.begin(), pending_.end(), [](auto& a, auto& b) { return a.time < b.time; });
  auto next = pending_.begin();
  for (; next != pending_.end() && next->time <= horizon; ++next) {
    auto& now = current_[next->signal];
    if (now == next->value) continue;
    now = next->value;
    if (next->time != stamp_) text_ += fmt::format("#{}\n", stamp_ = next->time);
    text_ += valueText(signals_[next->signal], next->value);
  }
  pending_.erase(pending_.begin(), next);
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
