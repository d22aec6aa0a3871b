@ CPU control primitives of the ARM920T.
@
@ CP15 operations: each does its one coprocessor access (opcode 1 = 0) and
@ nothing else: no cache clean, no write-buffer drain, no delay. Operations
@ without an argument write 0 to the should-be-zero register field.
@ CPSR operations: interrupt masking around critical sections.
@ All of them run in a privileged mode and touch no memory (SDRAMtest aside).

#include "2440slib.h"

        .text
        .arm
        .align  2

@ Read-modify-write of the control register c1 (CRm c0, opcode 2 = 0).
.macro  C1_SET name, mask
        .global \name
        .type   \name, %function
\name:
        mrc     p15, 0, r0, c1, c0, 0
        orr     r0, r0, #(\mask)
        mcr     p15, 0, r0, c1, c0, 0
        bx      lr
        .size   \name, . - \name
.endm

.macro  C1_CLEAR name, mask
        .global \name
        .type   \name, %function
\name:
        mrc     p15, 0, r0, c1, c0, 0
        bic     r0, r0, #(\mask)
        mcr     p15, 0, r0, c1, c0, 0
        bx      lr
        .size   \name, . - \name
.endm

@ One write of r0 (the argument) to CP15 register crn, crm, opcode 2.
.macro  CP15_WRITE name, crn, crm, op2
        .global \name
        .type   \name, %function
\name:
        mcr     p15, 0, r0, \crn, \crm, \op2
        bx      lr
        .size   \name, . - \name
.endm

@ The same, for an operation that takes no argument.
.macro  CP15_OP name, crn, crm, op2
        .global \name
        .type   \name, %function
\name:
        mov     r0, #0
        mcr     p15, 0, r0, \crn, \crm, \op2
        bx      lr
        .size   \name, . - \name
.endm

@ --- control register ------------------------------------------------------
        C1_SET   MMU_EnableICache,       R1_I
        C1_CLEAR MMU_DisableICache,      R1_I
        C1_SET   MMU_EnableDCache,       R1_C
        C1_CLEAR MMU_DisableDCache,      R1_C
        C1_SET   MMU_EnableAlignFault,   R1_A
        C1_CLEAR MMU_DisableAlignFault,  R1_A
        C1_SET   MMU_EnableMMU,          R1_M
        C1_CLEAR MMU_DisableMMU,         R1_M
        @ Bus mode, bits 31:30: 00 fast (core on HCLK), 11 asynchronous
        @ (core on FCLK). MMU_SetAsyncBusMode runs before any stack exists.
        C1_CLEAR MMU_SetFastBusMode,     (R1_iA|R1_nF)
        C1_SET   MMU_SetAsyncBusMode,    (R1_iA|R1_nF)

@ --- translation table, domains ------------------------------------------
        CP15_WRITE MMU_SetTTBase,                 c2,  c0,  0
        CP15_WRITE MMU_SetDomain,                 c3,  c0,  0

@ --- caches ----------------------------------------------------------------
        CP15_OP    MMU_InvalidateIDCache,         c7,  c7,  0
        CP15_OP    MMU_InvalidateICache,          c7,  c5,  0
        CP15_WRITE MMU_InvalidateICacheMVA,       c7,  c5,  1
        CP15_WRITE MMU_PrefetchICacheMVA,         c7,  c13, 1
        CP15_OP    MMU_InvalidateDCache,          c7,  c6,  0
        CP15_WRITE MMU_InvalidateDCacheMVA,       c7,  c6,  1
        CP15_WRITE MMU_CleanDCacheMVA,            c7,  c10, 1
        CP15_WRITE MMU_CleanInvalidateDCacheMVA,  c7,  c14, 1
        CP15_WRITE MMU_CleanDCacheIndex,          c7,  c10, 2
        CP15_WRITE MMU_CleanInvalidateDCacheIndex, c7, c14, 2
        CP15_OP    MMU_WaitForInterrupt,          c7,  c0,  4

@ --- TLBs ------------------------------------------------------------------
        CP15_OP    MMU_InvalidateTLB,             c8,  c7,  0
        CP15_OP    MMU_InvalidateITLB,            c8,  c5,  0
        CP15_WRITE MMU_InvalidateITLBMVA,         c8,  c5,  1
        CP15_OP    MMU_InvalidateDTLB,            c8,  c6,  0
        CP15_WRITE MMU_InvalidateDTLBMVA,         c8,  c6,  1

@ --- lockdown, process ID --------------------------------------------------
        CP15_WRITE MMU_SetDCacheLockdownBase,     c9,  c0,  0
        CP15_WRITE MMU_SetICacheLockdownBase,     c9,  c0,  1
        CP15_WRITE MMU_SetDTLBLockdown,           c10, c0,  0
        CP15_WRITE MMU_SetITLBLockdown,           c10, c0,  1
        CP15_WRITE MMU_SetProcessId,              c13, c0,  0

@ --- CPSR interrupt flags --------------------------------------------------
@ Every CPSR write sets all four fields (flags, status, extension, control).

@ U32 SET_IF(void): mask IRQ and FIQ, return the CPSR from before.
        .global SET_IF
        .type   SET_IF, %function
SET_IF:
        mrs     r0, cpsr
        orr     r1, r0, #NOINT
        msr     cpsr_cxsf, r1
        bx      lr
        .size   SET_IF, . - SET_IF

@ void WR_IF(U32 cpsrValue): write a saved CPSR back. The mode field and the
@ Thumb bit (bits 5:0) stay as they are now, so a word from another mode
@ cannot switch the caller's mode or instruction set.
        .global WR_IF
        .type   WR_IF, %function
WR_IF:
        mrs     r1, cpsr
        and     r1, r1, #0x3F
        bic     r0, r0, #0x3F
        orr     r0, r0, r1
        msr     cpsr_cxsf, r0
        bx      lr
        .size   WR_IF, . - WR_IF

@ void CLR_IF(void): unmask IRQ and FIQ.
        .global CLR_IF
        .type   CLR_IF, %function
CLR_IF:
        mrs     r0, cpsr
        bic     r0, r0, #NOINT
        msr     cpsr_cxsf, r0
        bx      lr
        .size   CLR_IF, . - CLR_IF

@ --- SDRAM fill ------------------------------------------------------------
@ void SDRAMtest(void): 0xF000000F into the 1 MiB from 0x31000000: two
@ stores per pass, the count dropping by 4 per pass from 0x80000.
        .global SDRAMtest
        .type   SDRAMtest, %function
SDRAMtest:
        ldr     r0, =0x31000000
        ldr     r1, =0x80000
        ldr     r2, =0xF000000F
LB2:
        str     r2, [r0], #4
        str     r2, [r0], #4
        subs    r1, r1, #4
        bne     LB2
        bx      lr
        .size   SDRAMtest, . - SDRAMtest

        .ltorg
