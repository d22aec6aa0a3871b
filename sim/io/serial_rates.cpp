/*
 * Picks the standard rate with the smallest relative distance from the given baud and words a note
 * when that distance exceeds the tolerance; a baud of 0 gives no note.
 */
#include "io/serial_rates.h"

#include <fmt/format.h>

#include <cmath>

namespace s3c2440 {

namespace {
constexpr std::uint64_t kStandardRates[] = {300,   600,   1200,  2400,   4800,   9600,   14400,  19200,
                                            28800, 38400, 57600, 115200, 230400, 460800, 921600};
constexpr double kTolerance = 0.05;
}  // namespace

std::string nonstandardBaudNote(std::uint64_t baud) {
  if (baud == 0) return {};
  std::uint64_t nearest = kStandardRates[0];
  double off = 1e9;
  for (const std::uint64_t rate : kStandardRates) {
    // Relative to the standard rate, and signed so the note can say above or below: 41273 is
    // +0.075 from 38400 and -0.283 from 57600, so 38400 is named.
    const double d = (static_cast<double>(baud) - static_cast<double>(rate)) / static_cast<double>(rate);
    if (std::fabs(d) < std::fabs(off)) off = d, nearest = rate;
  }
  if (std::fabs(off) <= kTolerance) return {};
  return fmt::format("{} baud is {:.1f} % {} {}, the nearest standard rate: a terminal set to {} reads garbage "
                     "(was the divisor computed for another clock?)",
                     baud, std::fabs(off) * 100, off > 0 ? "above" : "below", nearest, nearest);
}

}  // namespace s3c2440
