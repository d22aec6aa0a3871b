// Build-time configuration of the board: clocks, the fixed RAM map, the heap
// limit. Plain numbers only: the start-up assembler includes this file too.
#ifndef OPTION_H
#define OPTION_H

// Peripheral clock the software assumes (Hz). Nothing reads it back from the
// clock registers: the UART divisor, the watchdog prescaler (134) and the
// buzzer count (210) are all computed from this value.
#define PCLK_HZ 135000000

// Clock generator values loaded by the start-up code.
#define CLKDIV_VAL 7        // CLKDIVN: HCLK = FCLK/3, PCLK = HCLK/2 (1:3:6)
#define M_MDIV     0x61     // MPLLCON = 0x00061012
#define M_PDIV     1
#define M_SDIV     2
#define U_MDIV     0x3C     // UPLLCON = 0x0003C042
#define U_PDIV     4
#define U_SDIV     2

// Fixed RAM map at the top of the SDRAM (banks 6/7 from 0x30000000).
#define _STACK_BASEADDRESS  0x33FF8000  // top of the mode stacks
#define _MMUTT_STARTADDRESS 0x33FF8000  // reserved for an MMU translation table
#define _ISR_STARTADDRESS   0x33FFFF00  // IsrTable: 8 exception + 32 interrupt slots

// Bottom of the lowest mode stack (SVC, 4 KiB under its top at 0x33FF5800).
#define _STACK_FLOOR (_STACK_BASEADDRESS - 0x3800)

// A heap block may end at this address but not beyond it; it lies above the
// stacks and SDRAM, so the heap also stops at _STACK_FLOOR.
#define HEAP_LIMIT 0x43FF0000

#endif
