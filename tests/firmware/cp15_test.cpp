#include "harness.h"
#include <cstdio>
#include <cstdlib>
namespace s3c2440::testing {
namespace {
class Probe : public FirmwareTest {};
TEST_F(Probe, Cp15) {
  bootToMain();
  struct Op { const char* name; int crn, crm, opc2; };
  const Op ops[] = {{"MMU_SetTTBase",2,0,0},{"MMU_SetDomain",3,0,0},{"MMU_SetDCacheLockdownBase",9,0,0},
    {"MMU_SetICacheLockdownBase",9,0,1},{"MMU_SetDTLBLockdown",10,0,0},{"MMU_SetITLBLockdown",10,0,1},
    {"MMU_SetProcessId",13,0,0},{"MMU_CleanDCacheIndex",7,10,2},{"MMU_InvalidateTLB",8,7,0},{"MMU_InvalidateIDCache",7,7,0}};
  auto& op = ops[std::atoi(std::getenv("OP"))];
    std::fprintf(stderr, "%s before %08x\n", op.name, cpu().cp15(op.crn, op.crm, 0, op.opc2));
    call(op.name, {0xA5A5C000});
    std::fprintf(stderr, "%s after %08x\n", op.name, cpu().cp15(op.crn, op.crm, 0, op.opc2));
}
TEST_F(Probe, C1) {
  bootToMain();
  for (std::uint32_t v : {0u, 0x40000070u, 0x80000070u, 0xC0003076u, 0x000000F0u}) {
    cpu().setCp15(1,0,0,0,v);
    std::fprintf(stderr, "c1 set %08x read %08x\n", v, cpu().control());
    call("MMU_DisableICache");
    std::fprintf(stderr, " after DisableICache %08x\n", cpu().control());
  }
}
}  // namespace
}  // namespace s3c2440::testing
