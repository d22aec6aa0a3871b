#include "io/vcd_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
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

}  // namespace

VcdWriter::VcdWriter(std::string path) : path_(std::move(path)) {
  file_ = std::fopen(path_.c_str(), "w");
  if (!file_) fail("cannot open", errno);
}

VcdWriter::~VcdWriter() {
  if (!file_) return;
  try {
    close(changes_.empty() ? 0 : std::max_element(changes_.begin(), changes_.end(), [](auto& a, auto& b) {
                                   return a.time < b.time;
                                 })->time);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());  // a destructor must not throw; say what was lost
  }
}

int VcdWriter::addSignal(std::string name, int width) {
  if (!changes_.empty())
    throw std::logic_error(fmt::format("VCD {}: signal {} added after the first change", path_, name));
  if (width < 1 || width > 64)
    throw std::invalid_argument(fmt::format("VCD {}: signal {} is {} bits wide; 1 to 64 are possible", path_,
                                            name, width));
  if (name.empty() || name.find_first_of(" \t\r\n") != std::string::npos)
    throw std::invalid_argument(fmt::format("VCD {}: signal name '{}' is empty or holds white space", path_,
                                            name));
  const int index = static_cast<int>(signals_.size());
  signals_.push_back({std::move(name), width, identifier(index)});
  return index;
}

void VcdWriter::change(int signal, Time when, std::uint64_t value) {
  if (signal < 0 || signal >= static_cast<int>(signals_.size()))
    throw std::out_of_range(fmt::format("VCD {}: no signal {}", path_, signal));
  const Signal& s = signals_[signal];
  if (s.width < 64 && (value >> s.width) != 0)
    throw std::out_of_range(fmt::format("VCD {}: value {:#x} does not fit the {} bits of {}", path_, value,
                                        s.width, s.name));
  changes_.push_back({when, signal, value});
}

std::string VcdWriter::valueText(const Signal& s, std::uint64_t value) const {
  return s.width == 1 ? fmt::format("{}{}", value, s.id) : fmt::format("b{:b} {}", value, s.id);
}

// Changes at time 0 give the initial values in $dumpvars; a change that
// repeats its signal's value is left out.
void VcdWriter::close(Time end) {
  if (!file_) return;
  std::stable_sort(changes_.begin(), changes_.end(),
                   [](const Change& a, const Change& b) { return a.time < b.time; });
  std::vector<std::optional<std::uint64_t>> current(signals_.size());
  auto next = changes_.begin();
  for (; next != changes_.end() && next->time == 0; ++next) current[next->signal] = next->value;

  std::string text = "$version s3c2440-sim $end\n$timescale 1ps $end\n$scope module board $end\n";
  for (const Signal& s : signals_) text += fmt::format("$var wire {} {} {} $end\n", s.width, s.id, s.name);
  text += "$upscope $end\n$enddefinitions $end\n$dumpvars\n";
  for (std::size_t i = 0; i < signals_.size(); ++i) {
    const Signal& s = signals_[i];
    text += current[i] ? valueText(s, *current[i]) : (s.width == 1 ? "x" + s.id : "bx " + s.id);
    text += '\n';
  }
  text += "$end\n";
  write(text);

  Time stamp = 0;
  for (; next != changes_.end(); ++next) {
    auto& now = current[next->signal];
    if (now == next->value) continue;
    now = next->value;
    text.clear();
    if (next->time != stamp) text = fmt::format("#{}\n", stamp = next->time);
    text += valueText(signals_[next->signal], next->value);
    text += '\n';
    write(text);
  }
  if (end > stamp) write(fmt::format("#{}\n", end));

  std::FILE* file = file_;
  file_ = nullptr;
  if (std::fclose(file) != 0) fail("cannot write", errno);
}

void VcdWriter::write(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
    const int error = errno;
    std::fclose(file_);
    file_ = nullptr;
    fail("cannot write", error);
  }
}

void VcdWriter::fail(const char* what, int error) {
  throw std::runtime_error(fmt::format("VCD file {}: {}: {}", path_, what, std::strerror(error)));
}

}  // namespace s3c2440
