// The standard serial rates a terminal program offers, and how far a UART's
// actual rate lies from them: a divisor computed for another clock gives a
// rate that no terminal can be set to (41,273 baud where 115,200 was meant).
#pragma once

#include <cstdint>
#include <string>

namespace s3c2440 {

// Empty when `baud` is within 5 % of a standard rate (about what 8N1 frames
// tolerate between two ends); else a sentence naming the nearest one and how
// far off it is, for the summary.
std::string nonstandardBaudNote(std::uint64_t baud);

}  // namespace s3c2440
