// State files: a board's snapshot on disk, to go on from in another process.
//
// Layout, little-endian: the magic "S3C2440S", the format version (u32), the
// build id of the emulator that wrote it (u32 length, bytes), a hash of the
// image it ran (u64), the snapshot's size (u64), the compressed size (u64),
// a checksum (u64, FNV-1a over everything before it and the compressed
// bytes), then the snapshot compressed with zstd. A snapshot's layout follows
// the code that made it, so a file is read only by the build that wrote it.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace s3c2440 {

// Why a state file is refused; the message names the file and what is wrong.
class StateFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct StateFile {
  static constexpr char kMagic[8] = {'S', '3', 'C', '2', '4', '4', '0', 'S'};
  static constexpr std::uint32_t kVersion = 1;

  std::string buildId;
  std::uint64_t imageHash = 0;
  std::vector<std::uint8_t> snapshot;

  // The file's bytes.
  std::vector<std::uint8_t> encode() const;
  // Checks everything but the image, which only the caller knows; throws
  // StateFileError with `name` and the reason.
  static StateFile decode(std::span<const std::uint8_t> bytes, const std::string& name, const std::string& buildId);

  // Written to a temporary file beside `path` and renamed over it: a reader
  // never sees half a file, and a failed write leaves what was there.
  void write(const std::string& path) const;
  static StateFile read(const std::string& path, const std::string& buildId);
};

// The emulator's own build id (the GNU build id the linker put in the
// program), as hex.
std::string emulatorBuildId();
// FNV-1a over bytes, and over a file's contents (throws std::runtime_error naming it).
std::uint64_t contentHash(std::span<const std::uint8_t> bytes, std::uint64_t hash = 0xCBF29CE484222325ull);
std::uint64_t fileHash(const std::string& path, std::uint64_t hash = 0xCBF29CE484222325ull);

}  // namespace s3c2440
