// Which pages of one of the board's memories were written since the last
// look, by anyone: the engine's translated stores, the host's copies. A
// snapshot then visits only those pages, and a restore only those and the
// pages the snapshot holds differently.
//
// The kernel keeps the record: the range is registered with userfaultfd
// for asynchronous write protection, so the first write to a protected page
// takes the protection off in the kernel itself (no thread, no signal), and
// PAGEMAP_SCAN on /proc/self/pagemap reports the pages written and protects
// them again in one call. Measured on this machine (kernel 7.3, 64 MiB, all
// pages backed):
//   - this: a first write to a page 1.1 us; report and protect again 0.07 ms
//     at 1 % of the pages written, 0.5 ms at 50 %;
//   - comparing every page with its copy in the last snapshot: 3.9 ms
//     whatever was written (what is done where this is not available);
//   - a hash per page (FNV-1a over words): 15.8 ms, no better than comparing;
//   - mprotect and a SIGSEGV handler: 12.4 us per first write (signal and
//     VMA split), 4.3 ms to protect the whole range again;
//   - soft-dirty bits (/proc/self/clear_refs "4", pagemap bit 55): this
//     kernel is built without them, and they are cleared for the whole
//     process at once (two boards would clear each other's);
//   - the engine's write hook on RAM: 10^7 stores take 538 ms instead of
//     39 ms, every store paying for it.
// Asynchronous write protection needs Linux 6.7 or later; elsewhere every
// page counts as written.
//
// Nothing is protected until the first look, so a run that takes no
// snapshot pays nothing; that look reports the pages the system has backed
// (the others were never written and read zero).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace s3c2440 {

class PageWrites {
 public:
  static constexpr std::size_t kPageBytes = 4096;

  // [begin, begin + length): whole pages of an anonymous private mapping.
  PageWrites(std::uint8_t* begin, std::size_t length, bool track = true);
  ~PageWrites();
  PageWrites(const PageWrites&) = delete;
  PageWrites& operator=(const PageWrites&) = delete;

  // Per page, whether it may have been written since the last take or,
  // the first time, since the range was made (every page when the kernel
  // cannot tell); from here on, writes are counted afresh.
  std::vector<bool> take();
  // A change made without writing (pages handed back to the system read
  // as zero): the whole range counts as written at the next take.
  void changedWithoutWrites() { unknown_ = true; }

  // Whether writes are being counted.
  bool tracking() const { return armed_; }
  // Whether this kernel reports writes this way at all.
  static bool available();

 private:
  bool arm();
  bool protectAll();
  std::optional<std::vector<bool>> scan(std::uint64_t flags, std::uint64_t anyOf);
  std::uint8_t* begin_;
  std::size_t length_;
  bool wanted_;
  int uffd_ = -1, pagemap_ = -1;
  bool armed_ = false, unknown_ = false;
};

}  // namespace s3c2440
