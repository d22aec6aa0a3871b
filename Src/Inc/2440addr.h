// S3C2440 register map: every register the firmware touches, with its
// address and access width, the interrupt sources, the IsrTable slots and
// ClearPending.
//
// The register list exists once. C++ code sees each register as a volatile
// lvalue of its own width (volatile U32 or volatile U8) at its address, so a
// read is one load and a write one store of that width, and a
// read-modify-write (|=, &=) is one load and one store. No accessor function
// sits between the code and the register: a register access is part of the
// statement that makes it, and a debugger reports and steps it on that
// statement's line. The start-up assembler sees the same list as plain
// address symbols (.equ).
#ifndef ADDR_2440_H
#define ADDR_2440_H

#include "option.h"

// REG(name, access type, address)
#define S3C2440_REGISTER_MAP(REG)                                                   \
    /* Memory controller */                                                         \
    REG(BWSCON,    U32, 0x48000000) /* bus width and wait status */                 \
    REG(BANKCON0,  U32, 0x48000004) /* bank 0 timing (boot flash) */                \
    REG(BANKCON1,  U32, 0x48000008)                                                 \
    REG(BANKCON2,  U32, 0x4800000C)                                                 \
    REG(BANKCON3,  U32, 0x48000010)                                                 \
    REG(BANKCON4,  U32, 0x48000014)                                                 \
    REG(BANKCON5,  U32, 0x48000018)                                                 \
    REG(BANKCON6,  U32, 0x4800001C) /* bank 6 (SDRAM) */                            \
    REG(BANKCON7,  U32, 0x48000020) /* bank 7 (SDRAM) */                            \
    REG(REFRESH,   U32, 0x48000024) /* SDRAM refresh control */                     \
    REG(BANKSIZE,  U32, 0x48000028) /* flexible bank size */                        \
    REG(MRSRB6,    U32, 0x4800002C) /* SDRAM mode register, bank 6 */               \
    REG(MRSRB7,    U32, 0x48000030) /* SDRAM mode register, bank 7 */               \
    /* Interrupt controller */                                                      \
    REG(SRCPND,    U32, 0x4A000000) /* source pending, write 1 to clear */          \
    REG(INTMOD,    U32, 0x4A000004) /* 1 = FIQ */                                   \
    REG(INTMSK,    U32, 0x4A000008) /* 1 = masked */                                \
    REG(PRIORITY,  U32, 0x4A00000C) /* arbiter control */                           \
    REG(INTPND,    U32, 0x4A000010) /* interrupt pending, write 1 to clear */       \
    REG(INTOFFSET, U32, 0x4A000014) /* number of the pending source */              \
    REG(SUBSRCPND, U32, 0x4A000018) /* sub-source pending */                        \
    REG(INTSUBMSK, U32, 0x4A00001C) /* sub-source mask */                           \
    /* Clock and power management */                                                \
    REG(LOCKTIME,  U32, 0x4C000000) /* PLL lock time counts */                      \
    REG(MPLLCON,   U32, 0x4C000004) /* MPLL: MDIV 19:12, PDIV 9:4, SDIV 1:0 */      \
    REG(UPLLCON,   U32, 0x4C000008) /* UPLL, same layout */                         \
    REG(CLKCON,    U32, 0x4C00000C) /* clock enables, IDLE bit 2, SLEEP bit 3 */    \
    REG(CLKDIVN,   U32, 0x4C000014) /* HDIVN 2:1, PDIVN 0 */                        \
    REG(CAMDIVN,   U32, 0x4C000018) /* HCLK4_HALF bit 9, HCLK3_HALF bit 8 */        \
    /* UART 0 */                                                                    \
    REG(ULCON0,    U32, 0x50000000) /* line control */                              \
    REG(UCON0,     U32, 0x50000004) /* control */                                   \
    REG(UFCON0,    U32, 0x50000008) /* FIFO control */                              \
    REG(UMCON0,    U32, 0x5000000C) /* modem control */                             \
    REG(UTRSTAT0,  U32, 0x50000010) /* 0 rx ready, 1 tx buffer empty, 2 tx empty */ \
    REG(UTXH0,     U8,  0x50000020) /* transmit holding (byte) */                   \
    REG(URXH0,     U8,  0x50000024) /* receive buffer (byte) */                     \
    REG(UBRDIV0,   U32, 0x50000028) /* baud-rate divisor */                         \
    /* UART 1 */                                                                    \
    REG(ULCON1,    U32, 0x50004000)                                                 \
    REG(UCON1,     U32, 0x50004004)                                                 \
    REG(UFCON1,    U32, 0x50004008)                                                 \
    REG(UMCON1,    U32, 0x5000400C)                                                 \
    REG(UTRSTAT1,  U32, 0x50004010)                                                 \
    REG(UTXH1,     U8,  0x50004020)                                                 \
    REG(URXH1,     U8,  0x50004024)                                                 \
    REG(UBRDIV1,   U32, 0x50004028)                                                 \
    /* UART 2 (no modem control) */                                                 \
    REG(ULCON2,    U32, 0x50008000)                                                 \
    REG(UCON2,     U32, 0x50008004)                                                 \
    REG(UFCON2,    U32, 0x50008008)                                                 \
    REG(UTRSTAT2,  U32, 0x50008010)                                                 \
    REG(UTXH2,     U8,  0x50008020)                                                 \
    REG(URXH2,     U8,  0x50008024)                                                 \
    REG(UBRDIV2,   U32, 0x50008028)                                                 \
    /* PWM timer */                                                                 \
    REG(TCFG0,     U32, 0x51000000) /* prescaler 0 7:0, prescaler 1 15:8 */         \
    REG(TCFG1,     U32, 0x51000004) /* divider MUX, 4 bits per timer */             \
    REG(TCON,      U32, 0x51000008) /* timer 1: 8 start, 9 update, 10 inv, 11 AR */ \
    REG(TCNTB0,    U32, 0x5100000C) /* count buffer */                              \
    REG(TCMPB0,    U32, 0x51000010) /* compare buffer */                            \
    REG(TCNTO0,    U32, 0x51000014) /* count observation */                         \
    REG(TCNTB1,    U32, 0x51000018)                                                 \
    REG(TCMPB1,    U32, 0x5100001C)                                                 \
    REG(TCNTO1,    U32, 0x51000020)                                                 \
    REG(TCNTB2,    U32, 0x51000024)                                                 \
    REG(TCMPB2,    U32, 0x51000028)                                                 \
    REG(TCNTO2,    U32, 0x5100002C)                                                 \
    REG(TCNTB3,    U32, 0x51000030)                                                 \
    REG(TCMPB3,    U32, 0x51000034)                                                 \
    REG(TCNTO3,    U32, 0x51000038)                                                 \
    REG(TCNTB4,    U32, 0x5100003C)                                                 \
    REG(TCNTO4,    U32, 0x51000040)                                                 \
    /* Watchdog timer */                                                            \
    REG(WTCON,     U32, 0x53000000) /* prescaler 15:8, enable 5, div 4:3 */         \
    REG(WTDAT,     U32, 0x53000004) /* reload value */                              \
    REG(WTCNT,     U32, 0x53000008) /* 16-bit down-counter */                       \
    /* GPIO and miscellaneous control */                                            \
    REG(GPACON,    U32, 0x56000000)                                                 \
    REG(GPBCON,    U32, 0x56000010)                                                 \
    REG(GPBDAT,    U32, 0x56000014)                                                 \
    REG(GPBUP,     U32, 0x56000018)                                                 \
    REG(GPCCON,    U32, 0x56000020)                                                 \
    REG(GPCUP,     U32, 0x56000028)                                                 \
    REG(GPDCON,    U32, 0x56000030)                                                 \
    REG(GPDUP,     U32, 0x56000038)                                                 \
    REG(GPECON,    U32, 0x56000040)                                                 \
    REG(GPEUP,     U32, 0x56000048)                                                 \
    REG(GPFCON,    U32, 0x56000050)                                                 \
    REG(GPFDAT,    U32, 0x56000054) /* LEDs on GPF4-7, lit when low */              \
    REG(GPFUP,     U32, 0x56000058)                                                 \
    REG(GPGCON,    U32, 0x56000060)                                                 \
    REG(GPGUP,     U32, 0x56000068)                                                 \
    REG(GPHCON,    U32, 0x56000070)                                                 \
    REG(GPHUP,     U32, 0x56000078)                                                 \
    REG(MISCCR,    U32, 0x56000080) /* SDRAM signal hold in sleep: 19:17 */         \
    REG(EXTINT0,   U32, 0x56000088) /* EINT0-7 trigger */                           \
    REG(EXTINT1,   U32, 0x5600008C) /* EINT8-15 trigger and filter */               \
    REG(EXTINT2,   U32, 0x56000090) /* EINT16-23 trigger and filter */              \
    REG(GSTATUS2,  U32, 0x560000B4) /* bit 1: reset was a wake-up from sleep */     \
    REG(GSTATUS3,  U32, 0x560000B8) /* resume address after sleep */                \
    REG(GSTATUS4,  U32, 0x560000BC) /* kept through sleep, for the program */       \
    REG(GPJCON,    U32, 0x560000D0)                                                 \
    REG(GPJDAT,    U32, 0x560000D4)                                                 \
    REG(GPJUP,     U32, 0x560000D8)                                                 \
    /* Real-time clock: byte registers */                                           \
    REG(RTCCON,    U8,  0x57000040) /* bit 0 opens the time registers */            \
    REG(TICNT,     U8,  0x57000044) /* bit 7 tick enable, 6:0 count */              \
    REG(RTCALM,    U8,  0x57000050) /* bit 6 global, 5:0 year..second */            \
    REG(ALMSEC,    U8,  0x57000054)                                                 \
    REG(ALMMIN,    U8,  0x57000058)                                                 \
    REG(ALMHOUR,   U8,  0x5700005C)                                                 \
    REG(ALMDATE,   U8,  0x57000060)                                                 \
    REG(ALMMON,    U8,  0x57000064)                                                 \
    REG(ALMYEAR,   U8,  0x57000068)                                                 \
    REG(BCDSEC,    U8,  0x57000070)                                                 \
    REG(BCDMIN,    U8,  0x57000074)                                                 \
    REG(BCDHOUR,   U8,  0x57000078)                                                 \
    REG(BCDDATE,   U8,  0x5700007C)                                                 \
    REG(BCDDAY,    U8,  0x57000080) /* day of the week, 1 = Sunday */               \
    REG(BCDMON,    U8,  0x57000084)                                                 \
    REG(BCDYEAR,   U8,  0x57000088)

// The UART channels repeat every 0x4000 bytes from UART 0.
#define UART_CHANNEL_STRIDE 0x4000

// IsrTable: handler addresses, eight exception slots and then one slot per
// interrupt source (source n at ISR_INT_BASE + 4 * n). Not initialised: a slot
// is stored before its exception or source can occur.
#define ISR_RESET    (_ISR_STARTADDRESS + 0x00)
#define ISR_UNDEF    (_ISR_STARTADDRESS + 0x04)
#define ISR_SWI      (_ISR_STARTADDRESS + 0x08)
#define ISR_PABORT   (_ISR_STARTADDRESS + 0x0C)
#define ISR_DABORT   (_ISR_STARTADDRESS + 0x10)
#define ISR_RESERVED (_ISR_STARTADDRESS + 0x14)
#define ISR_IRQ      (_ISR_STARTADDRESS + 0x18)
#define ISR_FIQ      (_ISR_STARTADDRESS + 0x1C)
#define ISR_INT_BASE (_ISR_STARTADDRESS + 0x20)

// SRC(number, source name, mask-bit name)
#define S3C2440_INTERRUPT_SOURCES(SRC)        \
    SRC( 0, EINT0,        BIT_EINT0)          \
    SRC( 1, EINT1,        BIT_EINT1)          \
    SRC( 2, EINT2,        BIT_EINT2)          \
    SRC( 3, EINT3,        BIT_EINT3)          \
    SRC( 4, EINT4_7,      BIT_EINT4_7)        \
    SRC( 5, EINT8_23,     BIT_EINT8_23)       \
    SRC( 6, INT_CAM,      BIT_CAM)            \
    SRC( 7, nBATT_FLT,    BIT_BAT_FLT)        \
    SRC( 8, INT_TICK,     BIT_TICK)           \
    SRC( 9, INT_WDT_AC97, BIT_WDT_AC97)       \
    SRC(10, INT_TIMER0,   BIT_TIMER0)         \
    SRC(11, INT_TIMER1,   BIT_TIMER1)         \
    SRC(12, INT_TIMER2,   BIT_TIMER2)         \
    SRC(13, INT_TIMER3,   BIT_TIMER3)         \
    SRC(14, INT_TIMER4,   BIT_TIMER4)         \
    SRC(15, INT_UART2,    BIT_UART2)          \
    SRC(16, INT_LCD,      BIT_LCD)            \
    SRC(17, INT_DMA0,     BIT_DMA0)           \
    SRC(18, INT_DMA1,     BIT_DMA1)           \
    SRC(19, INT_DMA2,     BIT_DMA2)           \
    SRC(20, INT_DMA3,     BIT_DMA3)           \
    SRC(21, INT_SDI,      BIT_SDI)            \
    SRC(22, INT_SPI0,     BIT_SPI0)           \
    SRC(23, INT_UART1,    BIT_UART1)          \
    SRC(24, INT_NFCON,    BIT_NFCON)          \
    SRC(25, INT_USBD,     BIT_USBD)           \
    SRC(26, INT_USBH,     BIT_USBH)           \
    SRC(27, INT_IIC,      BIT_IIC)            \
    SRC(28, INT_UART0,    BIT_UART0)          \
    SRC(29, INT_SPI1,     BIT_SPI1)           \
    SRC(30, INT_RTC,      BIT_RTC)            \
    SRC(31, INT_ADC,      BIT_ADC)

#ifdef __ASSEMBLER__

#define S3C2440_EQU(name, type, address) .equ name, address;
S3C2440_REGISTER_MAP(S3C2440_EQU)
#undef S3C2440_EQU

#else

#include <stdint.h>
#include "def.h"

// Each name is a reference bound to its register's address: the compiler
// folds it into the access, and no storage or initialisation is emitted.
#define S3C2440_DECLARE(name, type, address) \
    inline volatile type &name = *reinterpret_cast<volatile type *>(address);
S3C2440_REGISTER_MAP(S3C2440_DECLARE)
#undef S3C2440_DECLARE

// The same register in UART channel ch (0-2), named by its UART 0 register:
// UartReg(UTXH0, ch) is UTXHn, a byte register like UTXH0. A macro, so that
// it is an lvalue of the caller's statement like the register names.
#define UartReg(reg, ch) \
    (*reinterpret_cast<decltype(&(reg))>(reinterpret_cast<uintptr_t>(&(reg)) + (ch) * UART_CHANNEL_STRIDE))

// Interrupt source numbers (INTOFFSET values) and their mask bits
// (the same position in SRCPND, INTMSK and INTPND).
enum InterruptSource : int {
#define S3C2440_SOURCE(number, name, bit) name = number,
    S3C2440_INTERRUPT_SOURCES(S3C2440_SOURCE)
#undef S3C2440_SOURCE
};
#define S3C2440_BIT(number, name, bit) inline constexpr U32 bit = 1u << number;
S3C2440_INTERRUPT_SOURCES(S3C2440_BIT)
#undef S3C2440_BIT
inline constexpr U32 BIT_ALLMSK = 0xFFFFFFFF;

// IsrTable slots: a handler is installed by one word store of its address.
typedef void (*IsrHandler)(void);
#define S3C2440_SLOT(name, address) inline IsrHandler volatile &name = *reinterpret_cast<IsrHandler volatile *>(address);
S3C2440_SLOT(pISR_RESET, ISR_RESET)
S3C2440_SLOT(pISR_UNDEF, ISR_UNDEF)
S3C2440_SLOT(pISR_SWI, ISR_SWI)
S3C2440_SLOT(pISR_PABORT, ISR_PABORT)
S3C2440_SLOT(pISR_DABORT, ISR_DABORT)
S3C2440_SLOT(pISR_RESERVED, ISR_RESERVED)
S3C2440_SLOT(pISR_IRQ, ISR_IRQ)
S3C2440_SLOT(pISR_FIQ, ISR_FIQ)
#undef S3C2440_SLOT
// The slot of interrupt source n: pISR_INT<INT_TICK>.
template <int Source>
inline IsrHandler volatile &pISR_INT = *reinterpret_cast<IsrHandler volatile *>(ISR_INT_BASE + 4 * Source);

// Acknowledge the source(s) whose mask bit is set in `bit`: SRCPND first,
// then INTPND. Both clear only the bits written as 1, so nothing is read.
extern "C" [[gnu::always_inline]] inline void ClearPending(int bit) {
    SRCPND = static_cast<U32>(bit);
    INTPND = static_cast<U32>(bit);
}

#endif  // __ASSEMBLER__

#endif
