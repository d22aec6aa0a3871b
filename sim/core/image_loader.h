// Chooses how a firmware file is read: an ELF executable by its headers, any
// other file as a raw binary placed at a load address (NOR flash at 0 unless
// told otherwise), or raw whatever it holds when asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/elf_image.h"

namespace s3c2440 {

enum class ImageFormat { Auto, Raw };

struct ImageOptions {
  ImageFormat format = ImageFormat::Auto;
  std::optional<std::uint32_t> loadAddress;  // raw images only; default 0
  std::optional<std::uint32_t> entry;        // raw images only; default the load address
};

// Throws ElfError naming the file and the fault.
ElfImage loadImage(const std::string& path, const ImageOptions& options = {});
// The same from the file's bytes; `name` stands for the file in messages.
ElfImage parseImage(std::string name, std::vector<char> bytes, const ImageOptions& options = {});

}  // namespace s3c2440
