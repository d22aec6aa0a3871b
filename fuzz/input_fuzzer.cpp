// libFuzzer entry: the first byte chooses what the rest is fed to. Images
// may be refused only with ElfError; parsers never throw. Any other
// exception, a crash or a sanitizer report is a fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/image_loader.h"
#include "io/command_line.h"

using namespace s3c2440;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::vector<char> rest(data + 1, data + size);
  switch (data[0] % 4) {
    case 0:
    case 1: {  // an image file, chosen by its content or forced raw at a load address from its tail
      ImageOptions options;
      if (data[0] % 4 == 1 && rest.size() >= 4) {
        options.format = ImageFormat::Raw;
        options.loadAddress = static_cast<std::uint32_t>(rest[0] | rest[1] << 8 | rest[2] << 16) << 8;
      }
      try {
        const ElfImage image = parseImage("fuzz.bin", rest, options);
        std::size_t bytes = 0;
        for (const auto& s : image.segments()) bytes += s.data.size();
        if (bytes > rest.size()) __builtin_trap();  // segments are views of the file, never more
        (void)image.describe(image.entry());
        (void)image.address("xmain");
      } catch (const ElfError&) {
      }
      break;
    }
    case 2: {
      const auto p = parseSeconds(std::string(rest.begin(), rest.end()));
      if (p.ok() && (p.value() == 0 || p.value() == kNever)) __builtin_trap();
      if (!p.ok() && p.error().empty()) __builtin_trap();
      break;
    }
    case 3: {
      const auto p = parseAddress(std::string(rest.begin(), rest.end()));
      if (p.ok() && p.value() % 4 != 0) __builtin_trap();
      if (!p.ok() && p.error().empty()) __builtin_trap();
      break;
    }
  }
  return 0;
}
