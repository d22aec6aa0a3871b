// Uart_Printf of the real image against the host's C library on seeded
// random formats and arguments (tests/firmware/printf_cases.h): how many
// cases agree where the firmware's library is exact, how many of those
// outside it differ, the deepest stack a single Uart_Printf takes, and the
// rate. Arguments: [cases [seed [firmware directory]]]; by default 100000
// cases where the library is exact, seed 1, this build's image.
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../tests/firmware/call_args.h"
#include "../tests/firmware/printf_cases.h"
#include "core/board.h"

using namespace s3c2440;
using namespace s3c2440::printf_cases;
using testing::CallArgs;

namespace {

constexpr std::uint32_t kSentinel = Board::kSramBase + 0xF00;  // return address of calls: b .
constexpr std::uint32_t kScratch = 0x33000000;                 // formats and strings
constexpr std::uint32_t kStackPattern = 0x57ACC0DE;
constexpr std::uint32_t kStackFloor = 0x33FF4800;  // bottom of the SVC stack

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "printf_differential: {}\n", what);
  std::exit(1);
}

// The image on a board, stopped at xmain with UART0 as the console.
class Firmware {
 public:
  explicit Firmware(const std::string& dir) : image_(ElfImage::load(dir + "/rtc_alarm.elf")) {
    board_.diagnostics().setEcho(false);
    board_.load(image_);
    board_.write32(kSentinel, 0xEAFFFFFE);
    RunLimits limits;
    limits.breakpoint = symbol("xmain");
    limits.until = kSecond;
    if (board_.run(limits).reason != StopReason::Breakpoint) fail("the image does not reach xmain");
    if (!call("Uart_Init", {0, 115200}) || !call("Uart_Select", {0})) fail("the console does not open");
  }

  std::uint32_t symbol(const char* name) {
    const auto a = image_.address(name);
    if (!a) fail(fmt::format("no symbol {} in the image", name));
    return *a;
  }

  // r0-r3, then the stack from an 8-byte aligned sp; runs to the sentinel.
  // False when the function does not come back (a fault halt, a runaway).
  bool call(const char* function, const std::vector<std::uint32_t>& words) {
    Cpu& c = board_.cpu();
    const std::uint32_t spBefore = c.sp();
    std::uint32_t sp = spBefore & ~7u;
    if (words.size() > 4) {
      sp -= (static_cast<std::uint32_t>(words.size() - 4) * 4 + 7) & ~7u;
      for (std::size_t i = 4; i < words.size(); ++i) board_.write32(sp + 4 * static_cast<std::uint32_t>(i - 4), words[i]);
    }
    for (std::size_t i = 0; i < words.size() && i < 4; ++i) c.setReg(static_cast<int>(i), words[i]);
    c.setReg(13, sp);
    c.setReg(14, kSentinel);
    c.setPc(symbol(function));
    RunLimits limits;
    limits.breakpoint = kSentinel;
    limits.instructions = 50'000'000;
    limits.exitOnHalt = true;
    if (board_.run(limits).reason != StopReason::Breakpoint) return false;
    c.setReg(13, spBefore);
    return true;
  }

  std::uint32_t place(std::string_view text) {
    const std::uint32_t at = next_;
    board_.writeMemory(at, text.data(), text.size());
    const std::uint8_t zero = 0;
    board_.writeMemory(at + static_cast<std::uint32_t>(text.size()), &zero, 1);
    next_ = (at + static_cast<std::uint32_t>(text.size()) + 4) & ~3u;
    return at;
  }

  // What UART0 sends for the case, and the stack the call took below sp;
  // nothing when the call does not return.
  std::optional<std::string> print(const Case& c, std::uint32_t* stackBytes) {
    next_ = kScratch;
    const CallArgs args = argumentsOf(c, [this](std::string_view text) { return place(text); });
    const std::uint32_t sp = board_.cpu().sp() & ~7u;
    for (std::uint32_t a = kStackFloor; a < sp; a += 4) board_.write32(a, kStackPattern);
    const std::size_t before = console_.size();
    if (!call("Uart_Printf", args.words())) return std::nullopt;
    std::uint32_t lowest = sp;
    for (std::uint32_t a = kStackFloor; a < sp; a += 4) {
      if (board_.read32(a) != kStackPattern) {
        lowest = a;
        break;
      }
    }
    *stackBytes = sp - lowest;
    if (!call("Uart_TxEmpty", {0})) return std::nullopt;
    std::string out;
    const auto& wire = console_;
    for (std::size_t i = before; i < wire.size(); ++i) out += static_cast<char>(wire[i].value);
    return out;
  }

 private:
  ElfImage image_;
  Board board_;
  WireRecorder console_{board_.uart(0)};
  std::uint32_t next_ = kScratch;
};

}  // namespace

int main(int argc, char** argv) {
  const long cases = argc > 1 ? std::atol(argv[1]) : 100000;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  const std::string dir = argc > 3 ? argv[3] : FIRMWARE_DIR;
  auto firmware = std::make_unique<Firmware>(dir);
  Generator generator(seed);

  long compared = 0, differences = 0, outside = 0, outsideDiffering = 0, lost = 0;
  std::uint32_t deepest = 0;
  std::string deepestFormat, firstDifference, firstOutside;
  std::size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  while (compared < cases) {
    const Case c = generator.next();
    const bool exact = libraryExact(c);
    std::uint32_t stack = 0;
    const std::optional<std::string> result = firmware->print(c, &stack);
    if (!result) {  // counted as a difference; a fresh board for the next case
      ++lost;
      firmware = std::make_unique<Firmware>(dir);
    }
    const std::string printed = result.value_or("<did not return>");
    bytes += printed.size();
    if (stack > deepest) {
      deepest = stack;
      deepestFormat = describe(c);
    }
    const bool same = printed == reference(c);
    if (exact) {
      ++compared;
      if (!same && differences++ == 0) firstDifference = describe(c) + " -> " + printed;
    } else {
      ++outside;
      if (!same && outsideDiffering++ == 0) firstOutside = describe(c) + " -> " + printed;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  fmt::print("image: {}/rtc_alarm.elf, seed {}\n", dir, seed);
  fmt::print("cases where the library is exact: {}, differences from the host: {}\n", compared, differences);
  if (differences) fmt::print("  first: {}\n", firstDifference);
  fmt::print("cases outside that domain: {}, of which differ from the host: {}\n", outside, outsideDiffering);
  if (lost) fmt::print("calls that did not return (counted as differences): {}\n", lost);
  if (outsideDiffering) fmt::print("  first: {}\n", firstOutside);
  fmt::print("deepest stack of one Uart_Printf: {} bytes, for {}\n", deepest, deepestFormat);
  fmt::print("{} calls, {} bytes on UART0, in {:.1f} s: {:.0f} calls/s\n", compared + outside, bytes, seconds,
             static_cast<double>(compared + outside) / seconds);
  return differences == 0 ? 0 : 1;
}
