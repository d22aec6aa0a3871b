/*
 * Turns a StateFile into bytes and back, and moves those bytes to and from disk. write() goes
 * through encode() and read() through decode(); the two must agree on field order and widths, with
 * put() laying the integers down and Cursor picking them up. decode() works from the outside in:
 * magic, version, lengths, checksum, build id, and only then the decompression, so each refusal
 * names the first thing found wrong. The hashing and build id functions stand apart from the
 * format, though the checksum uses contentHash().
 */
#include "io/state_file.h"

#include <fmt/format.h>
#include <link.h>
#include <zstd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace s3c2440 {
namespace {

// Lowest byte first whatever the host's own order: put(out, 0x0102, 4) appends 02 01 00 00.
void put(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Reads the fixed fields in order; running out is a truncated file.
struct Cursor {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
  const std::string& name;

  // Takes an `n`-byte little-endian integer, n being at most 8. `at` never passes the end of
  // `bytes`, so the subtraction cannot wrap; code that moves `at` by hand must keep it so.
  std::uint64_t take(int n) {
    if (bytes.size() - at < static_cast<std::size_t>(n))
      throw StateFileError(fmt::format("{}: truncated state file: it ends at byte {}, inside its header", name, bytes.size()));
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
    at += n;
    return v;
  }
};

}  // namespace

// Passing an earlier result as `hash` continues it, so hashing two pieces in turn equals hashing
// them joined. The checksum relies on this to cover the header and the compressed bytes without
// copying them together.
std::uint64_t contentHash(std::span<const std::uint8_t> bytes, std::uint64_t hash) {
  for (std::uint8_t b : bytes) hash = (hash ^ b) * 0x100000001B3ull;
  return hash;
}

std::uint64_t fileHash(const std::string& path, std::uint64_t hash) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("{}: {}", path, std::strerror(errno)));
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return contentHash(bytes, hash);
}

// Walks the note segments of the running program in memory, so the executable need not be found or
// opened. Gives "unknown" when no build id note is there.
std::string emulatorBuildId() {
  std::string id;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        // The first object is the program itself.
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_NOTE) continue;
          // p_vaddr is relative to where the object was loaded, which differs from run to run for
          // a position-independent program; dlpi_addr adds that base.
          const auto* p = reinterpret_cast<const std::uint8_t*>(info->dlpi_addr + ph.p_vaddr);
          const auto* end = p + ph.p_memsz;
          while (p + sizeof(ElfW(Nhdr)) <= end) {
            const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
            const std::uint8_t* name = p + sizeof(ElfW(Nhdr));
            // Name and descriptor are each padded to a multiple of 4, which the stored sizes leave
            // out: a size of 5 takes 8 bytes.
            const std::uint8_t* desc = name + ((note->n_namesz + 3) & ~3u);
            // The size of 4 counts the terminating zero of "GNU", which the comparison covers too.
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
              auto& hex = *static_cast<std::string*>(out);
              for (std::uint32_t k = 0; k < note->n_descsz; ++k) hex += fmt::format("{:02x}", desc[k]);
              return 1;
            }
            p = desc + ((note->n_descsz + 3) & ~3u);
          }
        }
        // A non-zero result ends the iteration, so the libraries' notes are never looked at.
        return 1;
      },
      &id);
  return id.empty() ? "unknown" : id;
}

std::vector<std::uint8_t> StateFile::encode() const {
  // Room for zstd's worst case, so incompressible data still fits; cut to the real size below.
  std::vector<std::uint8_t> compressed(ZSTD_compressBound(snapshot.size()));
  // Level 1: a 64 MiB board is mostly zeros and repeats; higher levels cost
  // much more time for little.
  const std::size_t size = ZSTD_compress(compressed.data(), compressed.size(), snapshot.data(), snapshot.size(), 1);
  if (ZSTD_isError(size)) throw StateFileError(fmt::format("compressing the state: {}", ZSTD_getErrorName(size)));
  compressed.resize(size);

  std::vector<std::uint8_t> out(std::begin(kMagic), std::end(kMagic));
  put(out, kVersion, 4);
  put(out, buildId.size(), 4);
  out.insert(out.end(), buildId.begin(), buildId.end());
  put(out, imageHash, 8);
  put(out, snapshot.size(), 8);
  put(out, compressed.size(), 8);
  // The hash is computed before put() appends to `out`, so it covers exactly the fields above and
  // not itself. A field added to the header belongs before this line.
  put(out, contentHash(compressed, contentHash(out)), 8);
  out.insert(out.end(), compressed.begin(), compressed.end());
  return out;
}

StateFile StateFile::decode(std::span<const std::uint8_t> bytes, const std::string& name, const std::string& buildId) {
  if (bytes.empty()) throw StateFileError(fmt::format("{}: empty file, not a state file", name));
  if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    throw StateFileError(fmt::format("{}: not a state file of this emulator (no S3C2440S at its start)", name));
  Cursor in{bytes, sizeof kMagic, name};
  const auto version = in.take(4);
  if (version != kVersion)
    throw StateFileError(fmt::format("{}: state file of format version {}; this emulator reads version {}", name,
                                     version, kVersion));
  const auto idLength = in.take(4);
  // Compared with what is left rather than added to in.at, so a huge length cannot overflow, and
  // it is refused before the iterators below are formed.
  if (idLength > bytes.size() - in.at)
    throw StateFileError(fmt::format("{}: truncated state file: it ends at byte {}, inside its header", name, bytes.size()));
  StateFile file;
  file.buildId.assign(bytes.begin() + in.at, bytes.begin() + in.at + idLength);
  in.at += idLength;
  file.imageHash = in.take(8);
  const auto snapshotSize = in.take(8), compressedSize = in.take(8);
  // The end of the hashed part of the header, noted before the checksum itself is taken.
  const std::size_t checked = in.at;
  const auto checksum = in.take(8);
  const std::size_t have = bytes.size() - in.at;
  if (have < compressedSize)
    throw StateFileError(fmt::format("{}: truncated state file: {} of its {} bytes", name, bytes.size(),
                                     in.at + compressedSize));
  if (have > compressedSize)
    throw StateFileError(fmt::format("{}: corrupted state file: {} bytes after its end", name, have - compressedSize));
  const auto compressed = bytes.subspan(in.at);
  // Checked before the build id, so a damaged id is reported as corruption and not as another
  // build.
  if (contentHash(compressed, contentHash(bytes.first(checked))) != checksum)
    throw StateFileError(fmt::format("{}: corrupted state file: its checksum does not match its contents", name));
  if (file.buildId != buildId)
    throw StateFileError(fmt::format("{}: state file of another build of the emulator ({}; this one is {})", name,
                                     file.buildId, buildId));
  // The zstd frame records its content size as well; a disagreement is found here, before the
  // resize allocates by the header's figure.
  if (ZSTD_getFrameContentSize(compressed.data(), compressed.size()) != snapshotSize)
    throw StateFileError(fmt::format("{}: corrupted state file: its snapshot is not of the size its header gives", name));
  file.snapshot.resize(snapshotSize);
  const std::size_t size = ZSTD_decompress(file.snapshot.data(), snapshotSize, compressed.data(), compressed.size());
  if (ZSTD_isError(size) || size != snapshotSize)
    throw StateFileError(fmt::format("{}: corrupted state file: {}", name,
                                     ZSTD_isError(size) ? ZSTD_getErrorName(size) : "short snapshot"));
  return file;
}

void StateFile::write(const std::string& path) const {
  const std::vector<std::uint8_t> bytes = encode();
  const std::string temporary = path + ".partial";
  std::FILE* f = std::fopen(temporary.c_str(), "wb");
  if (!f) throw StateFileError(fmt::format("{}: {}", temporary, std::strerror(errno)));
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Kept now because fclose may overwrite errno.
  const int error = errno;
  // fclose writes out what stdio still buffers, so it can fail after a complete fwrite. It stands
  // first in the condition so that the file is closed in either case.
  if (std::fclose(f) != 0 || !written) {
    std::remove(temporary.c_str());
    throw StateFileError(fmt::format("{}: {}", temporary, std::strerror(written ? errno : error)));
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int e = errno;
    std::remove(temporary.c_str());
    throw StateFileError(fmt::format("{}: {}", path, std::strerror(e)));
  }
}

StateFile StateFile::read(const std::string& path, const std::string& buildId) {
  std::error_code ec;
  // On Linux a directory can be opened for reading and only then fails to read, which would look
  // like an empty file. With `ec` a missing path does not throw here but falls through to the open
  // below.
  if (std::filesystem::is_directory(path, ec)) throw StateFileError(fmt::format("{}: is a directory, not a state file", path));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw StateFileError(fmt::format("{}: {}", path, std::strerror(errno)));
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return decode(bytes, path, buildId);
}

}  // namespace s3c2440
