// Board support library: console, timing, clock control, fault halts,
// heap, ports and LEDs.
#ifndef LIB_2440_H
#define LIB_2440_H

#include <stddef.h>
#include "def.h"

extern "C" {
// Serial console: output.
extern int whichUart;  // console channel, 0-2; UART1 until Uart_Select
// pclk 0 means PCLK_HZ, a fixed 135 MHz (option.h) that nothing reads back
// from the clock registers: the divisor is right only for the clock set-up
// the demonstration makes first (ChangeClockDivider(3, 1) and
// ChangeMPllValue(127, 2, 1), then 115200 gives 119,398 baud); at the
// start-up clocks, Uart_Init(0, 115200) gives 41,273 baud.
void Uart_Init(int pclk, int baud);
void Uart_Select(int ch);
void Uart_TxEmpty(int ch);
void Uart_SendByte(int data);        // a line feed goes out as CR LF
void Uart_SendString(const char *pt);
void Uart_Printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Serial console: input on the console channel.
U8 Uart_Getch(void);
U8 Uart_GetKey(void);
// Reads a line ending in CR, with echo and backspace editing, into string,
// which must hold UART_LINE_SIZE bytes: at most UART_LINE_SIZE - 1
// characters are kept, then the terminating zero. Keys typed on a full line
// are neither stored nor echoed.
#define UART_LINE_SIZE 256
void Uart_GetString(char *string);
// The same into a buffer of `size` bytes: at most size - 1 characters and
// the zero; with size 0 or below nothing is stored.
void Uart_GetStringN(char *string, int size);
int Uart_GetIntNum(void);

// Busy-wait in 100 us units once Delay(0) has calibrated it against the
// watchdog; call Delay(0) first, after the clock set-up: uncalibrated,
// Delay(1000) is over in under 2 ms.
extern volatile int delayLoopCount;  // read by interrupt-time output too
void Delay(int time);
// Watchdog stopwatch: divider 0-3 selects 16, 32, 64 or 128 us counts;
// it is not checked, so the bits of any other value land higher in WTCON.
void Timer_Start(int divider);
int Timer_Stop(void);

// Clock control.
void ChangeMPllValue(int mdiv, int pdiv, int sdiv);
void ChangeUPllValue(int mdiv, int pdiv, int sdiv);
void ChangeClockDivider(int hdivn_val, int pdivn_val);

// Fault halts and interrupt-controller reset.
void Isr_Init(void);
[[noreturn]] void HaltUndef(void);
[[noreturn]] void HaltSwi(void);
[[noreturn]] void HaltPabort(void);
[[noreturn]] void HaltDabort(void);

// Bump heap above the image, up to HEAP_LIMIT and never into the mode
// stacks: a block may end at _STACK_FLOOR but not beyond.
extern void *mallocPt;
void *malloc(size_t nbyte);
void free(void *pt);

// Ports and LEDs.
void Port_Init(void);
void Led_Display(int data);

// Power-down and divider switches of the start-up module; each uses no stack.
// Power-down entry, the vector table's word at +0x20: `clkcon` is written to
// CLKCON with the SDRAM in self refresh. With bit 3 (sleep) clear it returns
// once the chip leaves the requested mode, REFRESH as it was; with bit 3 set
// it never returns and the wake-up resumes at the address in GSTATUS3, which
// the caller stores first. The entry leaves the interrupt masks alone and
// nothing in SDRAM can be reached meanwhile, so the caller arranges that:
//  - interrupts are masked, or no handler that can run touches SDRAM (the
//    mode stacks and IsrTable are there);
//  - the entry's code is fetched from NOR flash (the rom image) or is in the
//    I-cache (an image running from SDRAM).
void EnterPowerDown(U32 clkcon);
// CLKDIVN = 3 (1:2:4) or 4 (1:4:4, with CAMDIVN bit 9 clear), then the SDRAM
// refresh count re-timed for the new HCLK. Neither switches the core's bus
// mode nor touches CAMDIVN: the caller does both.
void CLKDIV124(void);
void CLKDIV144(void);
}

#endif
