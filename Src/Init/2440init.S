@ Start-up of the S3C2440 board: vector table, reset and bring-up, exception
@ trampolines and IRQ dispatch, power-down, sleep and wake-up.
@
@ Everything here lives in the read-only section "Init". Until InitStacks has
@ run there is no stack: the code uses registers only and reads no memory but
@ its own constants. Exceptions and interrupts reach their handlers through
@ IsrTable (_ISR_STARTADDRESS) with every register as the processor left it.

#include "option.h"
#include "2440addr.h"
#include "2440slib.h"

@ Constants are preprocessor definitions, not assembler symbols, so that none
@ of them shows up in the symbol table next to the code addresses.

@ --- processor modes (CPSR bits 4:0) ---------------------------------------
#define USERMODE    0x10
#define FIQMODE     0x11
#define IRQMODE     0x12
#define SVCMODE     0x13
#define ABORTMODE   0x17
#define UNDEFMODE   0x1B
#define MODEMASK    0x1F

@ --- mode stacks: full descending, each top below the next -------------------
#define UserStack   (_STACK_BASEADDRESS - 0x3800)   /* 0x33FF4800, never loaded */
#define SVCStack    (_STACK_BASEADDRESS - 0x2800)   /* 0x33FF5800, 4 KiB */
#define UndefStack  (_STACK_BASEADDRESS - 0x2400)   /* 0x33FF5C00, 1 KiB */
#define AbortStack  (_STACK_BASEADDRESS - 0x2000)   /* 0x33FF6000, 1 KiB */
#define IRQStack    (_STACK_BASEADDRESS - 0x1000)   /* 0x33FF7000, 4 KiB */
#define FIQStack    (_STACK_BASEADDRESS - 0x0000)   /* 0x33FF8000, 4 KiB */
#if SVCStack - 0x1000 != _STACK_FLOOR
#error "the heap stops at _STACK_FLOOR, which must be the bottom of the SVC stack"
#endif

@ --- memory controller ---------------------------------------------------------
@ BWSCON: one nibble per bank from bank 1 at bits 7:4; bits 1:0 of a nibble
@ give the data-bus width. Bank 0's width comes from the boot-mode pins.
#define DW8         0x0
#define DW16        0x1
#define DW32        0x2
#define WAIT        0x4     /* wait enable (no bank uses it) */
#define UBLB        0x8     /* UB/LB control (no bank uses it) */

#define B1_BWSCON   DW32
#define B2_BWSCON   DW16
#define B3_BWSCON   DW16
#define B4_BWSCON   DW16
#define B5_BWSCON   DW16
#define B6_BWSCON   DW32    /* SDRAM */
#define B7_BWSCON   DW32    /* SDRAM */

@ BANKCON0-5 (static memory): Tacs 14:13 address set-up before nGCS, Tcos
@ 12:11 chip select set-up before nOE, Tacc 10:8 access cycle (7: 14 clocks),
@ Tcoh 7:6 chip select hold after nOE, Tah 5:4 address hold after nGCS,
@ Tacp 3:2 page-mode access cycle, PMC 1:0 page mode.
#define B0_Tacs 0x0
#define B0_Tcos 0x0
#define B0_Tacc 0x7
#define B0_Tcoh 0x0
#define B0_Tah  0x0
#define B0_Tacp 0x0
#define B0_PMC  0x0

#define B1_Tacs 0x0
#define B1_Tcos 0x0
#define B1_Tacc 0x7
#define B1_Tcoh 0x0
#define B1_Tah  0x0
#define B1_Tacp 0x0
#define B1_PMC  0x0

#define B2_Tacs 0x0
#define B2_Tcos 0x0
#define B2_Tacc 0x7
#define B2_Tcoh 0x0
#define B2_Tah  0x0
#define B2_Tacp 0x0
#define B2_PMC  0x0

#define B3_Tacs 0x0
#define B3_Tcos 0x0
#define B3_Tacc 0x7
#define B3_Tcoh 0x0
#define B3_Tah  0x0
#define B3_Tacp 0x0
#define B3_PMC  0x0

#define B4_Tacs 0x0
#define B4_Tcos 0x0
#define B4_Tacc 0x7
#define B4_Tcoh 0x0
#define B4_Tah  0x0
#define B4_Tacp 0x0
#define B4_PMC  0x0

#define B5_Tacs 0x0
#define B5_Tcos 0x0
#define B5_Tacc 0x7
#define B5_Tcoh 0x0
#define B5_Tah  0x0
#define B5_Tacp 0x0
#define B5_PMC  0x0

#define BANKCON_STATIC(n) ((B##n##_Tacs << 13) | (B##n##_Tcos << 11) | (B##n##_Tacc << 8) | \
                           (B##n##_Tcoh << 6) | (B##n##_Tah << 4) | (B##n##_Tacp << 2) | B##n##_PMC)

@ BANKCON6/7 (SDRAM): MT 16:15, Trcd 3:2, SCAN 1:0.
#define B6_MT       0x3     /* synchronous DRAM */
#define B6_Trcd     0x2     /* RAS to CAS delay: 4 clocks */
#define B6_SCAN     0x1     /* 9-bit column address */
#define B7_MT       0x3
#define B7_Trcd     0x2
#define B7_SCAN     0x1

#define BANKCON_SDRAM(n) ((B##n##_MT << 15) | (B##n##_Trcd << 2) | B##n##_SCAN)

@ REFRESH.
#define REFEN       0x1     /* bit 23: refresh enabled */
#define TREFMD      0x0     /* bit 22: auto refresh */
#define Trp         0x2     /* 21:20: RAS precharge, 4 clocks */
#define Trc         0x2     /* 19:18: semi row cycle, 6 clocks */
#define Tchr        0x2     /* 17:16 */
#define REFCNT      0x675   /* 10:0: period (2048 - REFCNT + 1) HCLK cycles */

@ --- power-down ------------------------------------------------------------
#define BIT_SELFREFRESH     0x00400000  /* REFRESH bit 22 */
#define SDRAM_SIGNAL_HOLD   0x000E0000  /* MISCCR bits 19:17 */
#define CLKCON_SLEEP        0x8         /* CLKCON bit 3 */

@ --- helpers -----------------------------------------------------------------

@ Busy wait of `count` iterations in register `reg`, no memory access.
.macro  BUSY_WAIT count, reg
        mov     \reg, #\count
0:      subs    \reg, \reg, #1
        bne     0b
.endm

@ Load the 13 SMRDATA words into BWSCON..MRSRB7, ascending. Uses r0-r3.
.macro  LOAD_SMRDATA
        ldr     r0, =SMRDATA
        ldr     r1, =BWSCON
        add     r2, r0, #0x34           @ end of the table
0:      ldr     r3, [r0], #4
        str     r3, [r1], #4
        cmp     r2, r0
        bne     0b
.endm

@ Exception trampoline: jump to the address in IsrTable slot `slot` with
@ every register, SPSR and the mode as on entry. Holds two words of the
@ mode's stack for the instant of the jump.
.macro  HANDLER label, slot
        .type   \label, %function
\label:
        sub     sp, sp, #4              @ room for the target address
        stmfd   sp!, {r0}               @ scratch register
        ldr     r0, =\slot
        ldr     r0, [r0]                @ handler address from the slot
        str     r0, [sp, #4]
        ldmfd   sp!, {r0, pc}           @ r0 back, jump; CPSR untouched
        .size   \label, . - \label
.endm

@ ===========================================================================
        .section Init, "ax", %progbits
        .arm
        .align  2

@ --- vector table --------------------------------------------------------------
        .global __ENTRY
        .type   __ENTRY, %function
__ENTRY:
        b       ResetHandler            @ 0x00 reset
        b       HandlerUndef            @ 0x04 undefined instruction
        b       HandlerSWI              @ 0x08 software interrupt
        b       HandlerPabort           @ 0x0C prefetch abort
        b       HandlerDabort           @ 0x10 data abort
        b       .                       @ 0x14 reserved
        b       HandlerIRQ              @ 0x18 IRQ
        b       HandlerFIQ              @ 0x1C FIQ

        .global EnterPowerDown
        .type   EnterPowerDown, %function
EnterPowerDown:
        b       EnterPWDN               @ 0x20 power-down entry, r0 = CLKCON value
        .size   EnterPowerDown, . - EnterPowerDown

@ 0x24: read c1, set bit 7 (big-endian), write c1; each instruction stored
@ with its 16-bit halves exchanged. Never executed or read.
ChangeBigEndian:
        .word   0x0F10EE11              @ mrc p15, 0, r0, c1, c0, 0
        .word   0x0080E380              @ orr r0, r0, #0x80
        .word   0x0F10EE01              @ mcr p15, 0, r0, c1, c0, 0
        .word   0xFFFFFFFF              @ 0x30
        .word   0xFFFFFFFF              @ 0x34
        .word   0xFFFFFFFF              @ 0x38
        .word   0xFFFFFFFF              @ 0x3C
        .word   0xFFFFFFFF              @ 0x40
        b       ResetHandler            @ 0x44

        .ifne   (. - __ENTRY) - 0x48
        .error  "EnterPWDN must start at offset 0x48 of the vector table"
        .endif

@ --- power-down (offset 0x48) ----------------------------------------------------
@ EnterPWDN(r0 = CLKCON value). Bit 3 clear: SDRAM into self refresh, CLKCON
@ written (IDLE stops the core until an interrupt), REFRESH restored, return.
@ Bit 3 set: sleep, no return; the wake-up arrives through ResetHandler.
@ Registers only (r0-r3, r12): every address is loaded before self refresh
@ starts, so no data access reaches the SDRAM while it is in self refresh.
        .type   EnterPWDN, %function
EnterPWDN:
        tst     r0, #CLKCON_SLEEP
        bne     ENTER_SLEEP

ENTER_STOP:
        ldr     r1, =REFRESH
        ldr     r2, =CLKCON
        ldr     r3, [r1]                @ REFRESH as it was
        orr     r12, r3, #BIT_SELFREFRESH
        str     r12, [r1]               @ SDRAM into self refresh
        BUSY_WAIT 16, r12
        str     r0, [r2]                @ CLKCON: the requested clock state
        BUSY_WAIT 32, r12
        str     r3, [r1]                @ REFRESH back, unchanged
        bx      lr

ENTER_SLEEP:
        ldr     r1, =REFRESH
        ldr     r2, =MISCCR
        ldr     r3, =CLKCON
        ldr     r12, [r1]
        orr     r12, r12, #BIT_SELFREFRESH
        str     r12, [r1]               @ SDRAM into self refresh
        BUSY_WAIT 16, r12
        ldr     r12, [r2]
        orr     r12, r12, #SDRAM_SIGNAL_HOLD
        str     r12, [r2]               @ hold SCLK/SCKE low through sleep
        str     r0, [r3]                @ CLKCON: sleep
        b       .                       @ until the power is cut
        .size   EnterPWDN, . - EnterPWDN

@ --- exception trampolines -------------------------------------------------------
        HANDLER HandlerUndef,  ISR_UNDEF
        HANDLER HandlerSWI,    ISR_SWI
        HANDLER HandlerPabort, ISR_PABORT
        HANDLER HandlerDabort, ISR_DABORT
        HANDLER HandlerIRQ,    ISR_IRQ
        HANDLER HandlerFIQ,    ISR_FIQ

@ --- IRQ dispatch ----------------------------------------------------------------
@ Entered through the IRQ slot. Jumps through the interrupt slot of the source
@ INTOFFSET names, every register as at the exception; acknowledges nothing.
        .type   IsrIRQ, %function
IsrIRQ:
        sub     sp, sp, #4              @ room for the target address
        stmfd   sp!, {r8-r9}            @ scratch registers
        ldr     r9, =INTOFFSET
        ldr     r9, [r9]                @ source number, 0-31
        ldr     r8, =ISR_INT_BASE
        ldr     r8, [r8, r9, lsl #2]    @ its interrupt slot
        str     r8, [sp, #8]
        ldmfd   sp!, {r8-r9, pc}        @ scratch back, jump; CPSR untouched
        .size   IsrIRQ, . - IsrIRQ

@ --- reset -----------------------------------------------------------------------
        .type   ResetHandler, %function
ResetHandler:
        ldr     r0, =WTCON              @ 1. watchdog, its interrupt and reset off
        mov     r1, #0x0
        str     r1, [r0]

        ldr     r0, =INTMSK             @ 2. all 32 sources masked
        ldr     r1, =0xFFFFFFFF
        str     r1, [r0]

        ldr     r0, =INTSUBMSK          @ 3. sub-sources 0-9 masked
        ldr     r1, =0x3FF
        str     r1, [r0]

        ldr     r0, =LOCKTIME           @ 4. PLL lock time
        ldr     r1, =0x00FFFFFF
        str     r1, [r0]

        ldr     r0, =CLKDIVN            @ 5. FCLK:HCLK:PCLK = 1:3:6
        mov     r1, #CLKDIV_VAL
        str     r1, [r0]

        bl      MMU_SetAsyncBusMode     @ 6. HCLK != FCLK: asynchronous bus mode

        ldr     r0, =UPLLCON            @ 7. UPLL before MPLL
        ldr     r1, =((U_MDIV << 12) | (U_PDIV << 4) | U_SDIV)
        str     r1, [r0]

        .rept   7                       @ 8. separate the two PLL writes
        nop
        .endr

        ldr     r0, =MPLLCON            @ 9.
        ldr     r1, =((M_MDIV << 12) | (M_PDIV << 4) | M_SDIV)
        str     r1, [r0]

        ldr     r0, =GSTATUS2           @ 10. reset by a wake-up from sleep?
        ldr     r1, [r0]
        tst     r1, #0x2
        bne     WAKEUP_SLEEP

        .global StartPointAfterSleepWakeUp
StartPointAfterSleepWakeUp:
        LOAD_SMRDATA                    @ 11. memory controller, SDRAM on

        bl      InitStacks              @ 12. one stack per mode, back in SVC

        ldr     r0, =ISR_IRQ            @ 13. IRQ slot -> IsrIRQ
        ldr     r1, =IsrIRQ
        str     r1, [r0]

        ldr     r0, =Image$$RO$$Limit   @ 14. read-write data: copy the initial
        ldr     r1, =Image$$RW$$Base    @     values when they are not in place
        ldr     r3, =Image$$ZI$$Base
        cmp     r0, r1
        beq     2f
1:      cmp     r1, r3
        ldrcc   r2, [r0], #4
        strcc   r2, [r1], #4
        bcc     1b

2:      ldr     r1, =Image$$ZI$$Limit   @ 15. zero-initialised data
        mov     r2, #0
3:      cmp     r3, r1
        strcc   r2, [r3], #4
        bcc     3b

        b       xmain                   @ 16. no return
        .size   ResetHandler, . - ResetHandler

@ InitStacks: from SVC mode; returns in SVC mode with IRQ and FIQ enabled.
@ Each CPSR write replaces all four fields; flags and T keep their values.
        .type   InitStacks, %function
InitStacks:
        mrs     r0, cpsr
        bic     r0, r0, #MODEMASK
        orr     r1, r0, #(UNDEFMODE | NOINT)
        msr     cpsr_cxsf, r1
        ldr     sp, =UndefStack
        orr     r1, r0, #(ABORTMODE | NOINT)
        msr     cpsr_cxsf, r1
        ldr     sp, =AbortStack
        orr     r1, r0, #(IRQMODE | NOINT)
        msr     cpsr_cxsf, r1
        ldr     sp, =IRQStack
        orr     r1, r0, #(FIQMODE | NOINT)
        msr     cpsr_cxsf, r1
        ldr     sp, =FIQStack
        bic     r0, r0, #(MODEMASK | NOINT)
        orr     r1, r0, #SVCMODE
        msr     cpsr_cxsf, r1
        ldr     sp, =SVCStack
        mov     pc, lr                  @ through the SVC link register
        .size   InitStacks, . - InitStacks

@ --- wake-up from sleep ------------------------------------------------------------
@ Entered from ResetHandler step 10 with clocks set again. Releases the SDRAM
@ signals, reloads the memory controller and resumes at the address in
@ GSTATUS3 in SVC mode, IRQ and FIQ disabled, no stack, data untouched.
        .type   WAKEUP_SLEEP, %function
WAKEUP_SLEEP:
        ldr     r1, =MISCCR
        ldr     r0, [r1]
        bic     r0, r0, #SDRAM_SIGNAL_HOLD
        str     r0, [r1]
        LOAD_SMRDATA
        BUSY_WAIT 256, r1
        ldr     r0, =GSTATUS3
        ldr     pc, [r0]                @ resume address
        .size   WAKEUP_SLEEP, . - WAKEUP_SLEEP

@ --- divider switches with the SDRAM refresh re-timed ------------------------------
@ CLKDIVN = divn, then REFRESH bits 10:0 = count (period (2048 - count + 1)
@ HCLK cycles). Neither the bus mode nor CAMDIVN is changed. Uses r0-r2.
.macro  CLKDIV_SWITCH name, divn, count
        .global \name
        .type   \name, %function
\name:
        ldr     r0, =CLKDIVN
        mov     r1, #\divn
        str     r1, [r0]
        .rept   5
        nop
        .endr
        ldr     r0, =REFRESH
        ldr     r1, [r0]
        ldr     r2, =0x7FF
        bic     r1, r1, r2
        orr     r1, r1, #\count
        str     r1, [r0]
        .rept   5
        nop
        .endr
        bx      lr
        .size   \name, . - \name
.endm

        CLKDIV_SWITCH CLKDIV124, 3, 0x470   @ 1:2:4, 913 HCLK cycles
        CLKDIV_SWITCH CLKDIV144, 4, 0x630   @ 1:4:4, 465 HCLK cycles

        .ltorg

@ --- memory-controller table ---------------------------------------------------
@ 13 words for BWSCON..MRSRB7, for the cold start and the wake-up.
        .align  2
SMRDATA:
        .word   ((B1_BWSCON << 4) | (B2_BWSCON << 8) | (B3_BWSCON << 12) | (B4_BWSCON << 16) | (B5_BWSCON << 20) | (B6_BWSCON << 24) | (B7_BWSCON << 28))
        .word   BANKCON_STATIC(0)
        .word   BANKCON_STATIC(1)
        .word   BANKCON_STATIC(2)
        .word   BANKCON_STATIC(3)
        .word   BANKCON_STATIC(4)
        .word   BANKCON_STATIC(5)
        .word   BANKCON_SDRAM(6)
        .word   BANKCON_SDRAM(7)
        .word   ((REFEN << 23) | (TREFMD << 22) | (Trp << 20) | (Trc << 18) | (Tchr << 16) | REFCNT)
        .word   ((0 << 7) | (1 << 5) | (1 << 4) | 0x2)  @ BANKSIZE: no burst, SCKE power-down, SCLK on access, 128 MB
        .word   (3 << 4)                @ MRSRB6: CAS latency 3
        .word   (3 << 4)                @ MRSRB7: CAS latency 3
        .ifne   (. - SMRDATA) - 0x34
        .error  "SMRDATA must hold 13 words"
        .endif
