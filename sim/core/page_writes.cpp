#include "core/page_writes.h"

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

namespace s3c2440 {
namespace {

// Linux 6.7's interface, declared here for the older headers of Debian 12.
constexpr std::uint64_t kFeatureWpUnpopulated = 1ull << 13;  // untouched pages are protected too
constexpr std::uint64_t kFeatureWpAsync = 1ull << 15;        // the kernel lifts the protection itself
constexpr std::uint64_t kScanWpMatching = 1ull << 0;         // protect again what the scan reports
constexpr std::uint64_t kScanCheckWpAsync = 1ull << 1;
constexpr std::uint64_t kPageIsWritten = 1ull << 1;
constexpr std::uint64_t kPageIsPresent = 1ull << 3;
constexpr std::uint64_t kPageIsSwapped = 1ull << 4;

struct PageRegion {
  std::uint64_t start, end, categories;
};
struct PageScan {
  std::uint64_t size, flags, start, end, walkEnd, vec, vecLength, maxPages;
  std::uint64_t categoryInverted, categoryMask, categoryAnyOfMask, returnMask;
};
constexpr unsigned long kPagemapScan = _IOWR('f', 16, PageScan);

}  // namespace

PageWrites::PageWrites(std::uint8_t* begin, std::size_t length, bool track)
    : begin_(begin), length_(length), wanted_(track) {}

PageWrites::~PageWrites() {
  if (uffd_ >= 0) close(uffd_);
  if (pagemap_ >= 0) close(pagemap_);
}

bool PageWrites::available() {
  static const bool yes = [] {
    void* p = mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    bool ok;
    {
      PageWrites probe(static_cast<std::uint8_t*>(p), kPageBytes);
      const bool untouched = !probe.take()[0];
      static_cast<volatile std::uint8_t*>(p)[0] = 1;
      const bool written = probe.take()[0];
      ok = probe.tracking() && untouched && written && !probe.take()[0];
    }
    munmap(p, kPageBytes);
    return ok;
  }();
  return yes;
}

bool PageWrites::arm() {
  // User-mode faults only: what an unprivileged process may ask for, and
  // all that writes here (the kernel never writes into board memory).
  uffd_ = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY));
  if (uffd_ < 0) return false;
  uffdio_api api{};
  api.api = UFFD_API;
  api.features = kFeatureWpAsync | kFeatureWpUnpopulated;
  if (ioctl(uffd_, UFFDIO_API, &api) != 0) return false;
  uffdio_register registration{};
  registration.range.start = reinterpret_cast<std::uintptr_t>(begin_);
  registration.range.len = length_;
  registration.mode = UFFDIO_REGISTER_MODE_WP;
  if (ioctl(uffd_, UFFDIO_REGISTER, &registration) != 0) return false;
  return protectAll();
}

bool PageWrites::protectAll() {
  uffdio_writeprotect protect{};
  protect.range.start = reinterpret_cast<std::uintptr_t>(begin_);
  protect.range.len = length_;
  protect.mode = UFFDIO_WRITEPROTECT_MODE_WP;
  return ioctl(uffd_, UFFDIO_WRITEPROTECT, &protect) == 0;
}

std::vector<bool> PageWrites::take() {
  const std::size_t pages = length_ / kPageBytes;
  std::vector<bool> everything(pages, true);
  if (!wanted_) return everything;
  std::optional<std::vector<bool>> found;
  if (!armed_) {
    // A page never backed reads zero; protected from here on.
    found = scan(0, kPageIsPresent | kPageIsSwapped);
    armed_ = found && arm();
  } else if (unknown_) {
    armed_ = protectAll();
    found = everything;
  } else {
    found = scan(kScanWpMatching | kScanCheckWpAsync, kPageIsWritten);
  }
  unknown_ = false;
  wanted_ = armed_ = armed_ && found;  // a kernel that refused once is not asked again
  return armed_ ? *found : everything;
}

// The pages in any of the categories `anyOf`; with kScanWpMatching, each
// protected again.
std::optional<std::vector<bool>> PageWrites::scan(std::uint64_t flags, std::uint64_t anyOf) {
  if (pagemap_ < 0) pagemap_ = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (pagemap_ < 0) return std::nullopt;
  const std::size_t pages = length_ / kPageBytes;
  std::vector<bool> in(pages, false);
  std::vector<PageRegion> runs(std::min<std::size_t>(pages / 2 + 1, 4096));
  const auto start = reinterpret_cast<std::uintptr_t>(begin_);
  PageScan request{};
  request.size = sizeof request;
  request.flags = flags;
  request.start = start;
  request.end = start + length_;
  request.vec = reinterpret_cast<std::uintptr_t>(runs.data());
  request.categoryAnyOfMask = anyOf;
  request.returnMask = anyOf;
  // The scan stops when its list of runs is full; it says where.
  while (request.start < request.end) {
    request.vecLength = runs.size();
    const long found = ioctl(pagemap_, kPagemapScan, &request);
    if (found < 0) return std::nullopt;
    for (long i = 0; i < found; ++i)
      for (std::uint64_t a = runs[i].start; a < runs[i].end; a += kPageBytes) in[(a - start) / kPageBytes] = true;
    request.start = request.walkEnd;
  }
  return in;
}

}  // namespace s3c2440
