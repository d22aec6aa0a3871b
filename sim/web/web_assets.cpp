/*
 * Loads a fixed table of page files into memory and looks up requests among them. The constructor
 * reads them all, so a file that cannot be opened stops the start and not a later request, and
 * changes on disk need a new WebAssets to show.
 */
#include "web/web_assets.h"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace s3c2440::web {
namespace {

struct Served {
  const char* path;  // as requested
  const char* file;  // in the folder
  const char* type;
};

constexpr std::array kServed = {
    Served{"/", "index.html", "text/html; charset=utf-8"},
    Served{"/board.css", "board.css", "text/css; charset=utf-8"},
    Served{"/board.js", "board.js", "text/javascript; charset=utf-8"},
    Served{"/trace.js", "trace.js", "text/javascript; charset=utf-8"},
    Served{"/xterm/xterm.js", "node_modules/@xterm/xterm/lib/xterm.js", "text/javascript; charset=utf-8"},
    Served{"/xterm/xterm.css", "node_modules/@xterm/xterm/css/xterm.css", "text/css; charset=utf-8"},
};

}  // namespace

WebAssets::WebAssets(const std::filesystem::path& folder) {
  for (const Served& s : kServed) {
    const std::filesystem::path file = folder / s.file;
    std::ifstream in(file, std::ios::binary);
    if (!in)
      throw std::runtime_error(fmt::format("--web: the page's file {} is missing (the build puts the page in {})",
                                           file.string(), folder.string()));
    std::ostringstream body;
    body << in.rdbuf();
    assets_.emplace(s.path, Asset{s.type, body.str()});
  }
}

const Asset* WebAssets::find(std::string_view target) const {
  // "/board.js?v=2" is looked up as "/board.js". The path is only a key into the loaded table and
  // never opens a file.
  const std::string_view path = target.substr(0, target.find_first_of("?#"));
  const auto at = assets_.find(path == "/index.html" ? std::string_view("/") : path);
  // The pointer refers into assets_, so it must not outlive this object.
  return at == assets_.end() ? nullptr : &at->second;
}

std::filesystem::path WebAssets::besideProgram() {
  std::array<char, 4096> self{};
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  // Without the link, a "web" folder under the current directory is used.
  if (n <= 0) return "web";
  // readlink() adds no terminator, so n sets the length. A program at /opt/sim/bin/run gives
  // /opt/sim/web.
  return std::filesystem::path(std::string(self.data(), static_cast<std::size_t>(n))).parent_path().parent_path() /
         "web";
}

}  // namespace s3c2440::web
