// CPU control primitives: CP15 (caches, MMU, TLB, bus mode) and CPSR
// interrupt-flag operations. All run in a privileged mode only; in User mode
// the CP15 accesses are undefined instructions.
#ifndef SLIB_2440_H
#define SLIB_2440_H

// CP15 control register (c1) bits changed here.
#define R1_M  0x00000001  // MMU enable
#define R1_A  0x00000002  // alignment-fault checking
#define R1_C  0x00000004  // data cache
#define R1_I  0x00001000  // instruction cache
#define R1_nF 0x40000000  // not fast bus
#define R1_iA 0x80000000  // asynchronous clock select (with R1_nF: async bus mode)

// CPSR I and F bits.
#define NOINT 0xC0

#ifndef __ASSEMBLER__
#include "def.h"

extern "C" {
// Control register read-modify-writes: each changes its own bit(s) only.
void MMU_EnableICache(void);
void MMU_DisableICache(void);
void MMU_EnableDCache(void);
void MMU_DisableDCache(void);
void MMU_EnableAlignFault(void);
void MMU_DisableAlignFault(void);
void MMU_EnableMMU(void);
void MMU_DisableMMU(void);
void MMU_SetFastBusMode(void);   // bits 31:30 = 00
void MMU_SetAsyncBusMode(void);  // bits 31:30 = 11; uses no stack

// Single CP15 writes.
void MMU_SetTTBase(U32 base);
void MMU_SetDomain(U32 domain);
void MMU_InvalidateIDCache(void);
void MMU_InvalidateICache(void);
void MMU_InvalidateICacheMVA(U32 mva);
void MMU_PrefetchICacheMVA(U32 mva);
void MMU_InvalidateDCache(void);
void MMU_InvalidateDCacheMVA(U32 mva);
void MMU_CleanDCacheMVA(U32 mva);
void MMU_CleanInvalidateDCacheMVA(U32 mva);
void MMU_CleanDCacheIndex(U32 index);
void MMU_CleanInvalidateDCacheIndex(U32 index);
void MMU_WaitForInterrupt(void);
void MMU_InvalidateTLB(void);
void MMU_InvalidateITLB(void);
void MMU_InvalidateITLBMVA(U32 mva);
void MMU_InvalidateDTLB(void);
void MMU_InvalidateDTLBMVA(U32 mva);
void MMU_SetDCacheLockdownBase(U32 base);
void MMU_SetICacheLockdownBase(U32 base);
void MMU_SetDTLBLockdown(U32 base);
void MMU_SetITLBLockdown(U32 base);
void MMU_SetProcessId(U32 pid);

// CPSR: SET_IF masks IRQ and FIQ and returns the CPSR from before; WR_IF
// writes such a word back (keeping the current mode and state bits);
// CLR_IF unmasks both.
U32 SET_IF(void);
void WR_IF(U32 cpsrValue);
void CLR_IF(void);

// Fill the 1 MiB from 0x31000000 with 0xF000000F.
void SDRAMtest(void);
}
#endif

#endif
