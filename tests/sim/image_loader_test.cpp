// How a firmware file is taken: an ELF file by its headers, anything else
// (or anything, with the raw format) as bytes placed at a load address.
#include "core/image_loader.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace s3c2440 {
namespace {

// Takes ints so that hex values and character literals mix in one list; each is converted to char
// as it is copied, which braces around a vector of char would refuse for values above 127.
std::vector<char> bytes(std::initializer_list<int> list) { return std::vector<char>(list.begin(), list.end()); }

// Gives the text of the ElfError that parseImage throws, or an empty string when the file is
// taken. An exception of another type passes through and fails the calling test.
std::string refusal(std::vector<char> file, const ImageOptions& options) {
  try {
    parseImage("image.bin", std::move(file), options);
  } catch (const ElfError& e) {
    return e.what();
  }
  return {};
}

TEST(ImageLoaderTest, ARawImageIsOneSegmentEnteredAtItsAddress) {
  // With no options both address and entry are 0; an address alone also sets the entry; an entry
  // given as well stands by itself, here 4 bytes into the image.
  const struct {
    ImageOptions options;
    std::uint32_t address, entry;
  } cases[] = {
      {{}, 0, 0},
      {{ImageFormat::Auto, 0x30000000u, std::nullopt}, 0x30000000, 0x30000000},
      {{ImageFormat::Raw, 0x30000000u, 0x30000004u}, 0x30000000, 0x30000004},
  };
  for (const auto& c : cases) {
    const ElfImage image = parseImage("image.bin", bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}), c.options);
    EXPECT_EQ(image.path(), "image.bin");
    EXPECT_EQ(image.entry(), c.entry);
    ASSERT_EQ(image.segments().size(), 1u);
    const LoadSegment& s = image.segments()[0];
    EXPECT_EQ(s.paddr, c.address);
    EXPECT_EQ(s.vaddr, c.address);
    EXPECT_EQ(s.memsz, 8u);
    EXPECT_EQ(s.data, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(image.symbols().empty());
  }
}

TEST(ImageLoaderTest, RefusesWhatCannotBeRun) {
  // Each message is matched as a substring. 0xfffffffc + 8 is 0x100000004, beyond 32 bits; four
  // bytes at 0x1000 end at 0x1003, so entry 0x1004 is the first address outside.
  const std::vector<char> elfMagic = bytes({0x7F, 'E', 'L', 'F', 1, 1, 1, 0});
  const struct {
    std::vector<char> file;
    ImageOptions options;
    const char* message;
  } cases[] = {
      {{}, {}, "image.bin: the image is empty"},
      {bytes({0, 0, 0, 0, 0, 0, 0, 0}), {ImageFormat::Raw, 0xFFFFFFFCu, std::nullopt},
       "image.bin: 8 bytes at 0xfffffffc run past the end of the 4 GiB address space"},
      {bytes({0, 0, 0, 0}), {ImageFormat::Raw, 0x1000u, 0x1004u},
       "image.bin: entry 0x00001004 lies outside the image (0x00001000-0x00001004)"},
      {elfMagic, {ImageFormat::Auto, 0x30000000u, std::nullopt}, "--load-address and --entry are for raw images"},
      {elfMagic, {}, "image.bin: truncated"},  // ELF by its magic number, and read as ELF
  };
  for (const auto& c : cases) {
    const std::string message = refusal(c.file, c.options);
    EXPECT_NE(message.find(c.message), std::string::npos) << "'" << message << "'";
  }
  // The same eight bytes that fail as a truncated ELF file above are accepted here, since an empty
  // result means nothing was thrown.
  EXPECT_EQ(refusal(elfMagic, {ImageFormat::Raw, std::nullopt, std::nullopt}), "") << "--raw takes any bytes";
}

TEST(ImageLoaderTest, TheFlashImageHoldsWhatTheElfFilePutsInFlash) {
  const std::string elf = FIRMWARE_DIR "/rtc_alarm.elf", bin = FIRMWARE_DIR "/rtc_alarm.bin";
  if (!std::filesystem::exists(bin)) GTEST_SKIP() << bin << " has not been built";
  const ElfImage fromElf = loadImage(elf), raw = loadImage(bin);
  EXPECT_FALSE(fromElf.symbols().empty());
  EXPECT_EQ(raw.entry(), fromElf.entry());
  const LoadSegment& code = fromElf.segments().front();
  // Both images must start at 0 for equal indexes to mean equal flash addresses. The size check
  // keeps std::equal inside the raw data, which may be longer than the first ELF segment.
  ASSERT_EQ(code.paddr, 0u);
  ASSERT_GE(raw.segments()[0].data.size(), code.data.size());
  EXPECT_TRUE(std::equal(code.data.begin(), code.data.end(), raw.segments()[0].data.begin()));
}

}  // namespace
}  // namespace s3c2440
