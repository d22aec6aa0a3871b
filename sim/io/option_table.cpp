#include "io/option_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <vector>

namespace s3c2440 {

std::string PlainHelp::make_option_opts(const CLI::Option* option) const {
  if (option->get_positional() || option->get_type_size() == 0) return {};
  return " " + option->get_type_name();
}

namespace {

// Edits between two names, a swap of neighbours counting as one edit.
std::size_t editDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string unknownArgumentMessage(const CLI::App& app, const std::string& argument) {
  if (argument.rfind("-", 0) != 0) return fmt::format("unexpected argument '{}': only one IMAGE is run", argument);
  const std::string name = argument.substr(0, argument.find('='));
  std::string nearest;
  std::size_t best = ~std::size_t{0};
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& n : option->get_lnames()) {
      const std::size_t d = editDistance(name, "--" + n);
      if (d < best) best = d, nearest = "--" + n;
    }
  }
  // Near enough to be a typo of it, not another word: one edit in a short
  // name, two in one of six letters or more.
  if (best <= (name.size() >= 8 ? 2u : 1u))
    return fmt::format("unknown option '{}'; did you mean {}?", name, nearest);
  return fmt::format("unknown option '{}' (--help lists the options)", name);
}

bool looksLikeText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char buffer[4096];
  in.read(buffer, sizeof buffer);
  const auto n = static_cast<std::size_t>(in.gcount());
  if (n == 0 || (n >= 4 && buffer[0] == 0x7F && buffer[1] == 'E' && buffer[2] == 'L' && buffer[3] == 'F'))
    return false;
  // Lines of printable characters in UTF-8: code and data are neither (ARM
  // code has bytes below 0x20, or 0xE0-0xFF condition bytes that are no
  // valid UTF-8 sequence).
  bool lineFeed = false;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(buffer[i]);
    lineFeed |= c == '\n';
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f') || c == 0x7F) return false;
      continue;
    }
    const std::size_t more = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
    if (more == 0) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      if (i + k >= n) return lineFeed;  // cut by the buffer's end
      if ((static_cast<unsigned char>(buffer[i + k]) & 0xC0) != 0x80) return false;
    }
    i += more;
  }
  return lineFeed;
}

}  // namespace s3c2440
