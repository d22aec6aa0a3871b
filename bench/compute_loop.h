// The compute loop the benchmarks measure the emulator by: add/eor/subs/bne
// from SDRAM with no memory access, r2 counting passes down, then b .
#pragma once

#include <cstdint>
#include <vector>

namespace s3c2440::bench {

inline constexpr std::uint32_t kComputeCode = 0x30000000;
inline const std::vector<std::uint32_t> kComputeLoop = {
    0xE2800001,  // loop: add  r0, r0, #1
    0xE0211000,  //       eor  r1, r1, r0
    0xE2522001,  //       subs r2, r2, #1
    0x1AFFFFFB,  //       bne  loop
    0xEAFFFFFE,  //       b    .
};

}  // namespace s3c2440::bench
