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
    if (options.loadAddress || options.entry)
      throw ElfError(fmt::format("{}: an ELF file places itself; --load-address and --entry are for raw images "
                                 "(add --raw to load the file's bytes as they are)",
                                 name));
    return ElfImage::parse(std::move(name), std::move(bytes));
  }
  const std::uint32_t address = options.loadAddress.value_or(0);
  return ElfImage::raw(std::move(name), bytes, address, options.entry.value_or(address));
}

}  // namespace s3c2440
