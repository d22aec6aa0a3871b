#include "core/image_loader.h"

#include <elf.h>
#include <fmt/format.h>

#include <cstring>

namespace s3c2440 {

ElfImage loadImage(const std::string& path, const ImageOptions& options) {
  return parseImage(path, readImageFile(path), options);
}

ElfImage parseImage(std::string name, std::vector<char> bytes, const ImageOptions& options) {
  const bool elf = bytes.size() >= SELFMAG && std::memcmp(bytes.data(), ELFMAG, SELFMAG) == 0;
  if (elf && options.format == ImageFormat::Auto) {
    // An ELF file says where its segments go; a load address given for it is a mistake, not a hint.
    if (options.loadAddress)
      throw ElfError(fmt::format("{}: an ELF file places itself; --load-address is for raw images (add --raw to "
                                 "load the file's bytes as they are)",
                                 name));
    return ElfImage::parse(std::move(name), std::move(bytes));
  }
  return ElfImage::raw(std::move(name), bytes, options.loadAddress.value_or(0));
}

}  // namespace s3c2440
