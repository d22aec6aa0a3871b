// The page and what it loads, read once at start from the folder the build
// puts them in (the page's own files, and the terminal from its npm
// package): the server answers only these paths, never a path of the file
// system, and nothing is fetched at run time.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace s3c2440::web {

struct Asset {
  std::string type;  // the Content-Type
  std::string body;
};

class WebAssets {
 public:
  // Throws std::runtime_error naming a file that is missing.
  explicit WebAssets(const std::filesystem::path& folder);
  // The asset at a request's target ("/", "/board.js?v=1"), or null.
  const Asset* find(std::string_view target) const;

  // Where the build puts them, beside the emulator (build/sim/../web).
  static std::filesystem::path besideProgram();

 private:
  std::map<std::string, Asset, std::less<>> assets_;
};

}  // namespace s3c2440::web
