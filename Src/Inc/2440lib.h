// Board support library: console, timing, clock control, fault halts,
// heap, ports and LEDs.
#ifndef LIB_2440_H
#define LIB_2440_H

#include <stddef.h>
#include "def.h"

extern "C" {
// Serial console: output.
extern int whichUart;  // console channel, 0-2; UART1 until Uart_Select
void Uart_Init(int pclk, int baud);  // pclk 0 means PCLK_HZ
void Uart_Select(int ch);
void Uart_TxEmpty(int ch);
void Uart_SendByte(int data);        // a line feed goes out as CR LF
void Uart_SendString(const char *pt);
void Uart_Printf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Serial console: input on the console channel.
U8 Uart_Getch(void);
U8 Uart_GetKey(void);
// Reads an edited line ending in CR into string, which holds `size` bytes:
// at most size - 1 characters are kept, then the terminating zero.
void Uart_GetString(char *string, int size);
int Uart_GetIntNum(void);

// Busy-wait in 100 us units once Delay(0) has calibrated it.
extern volatile int delayLoopCount;  // read by interrupt-time output too
void Delay(int time);
// Watchdog stopwatch: divider 0-3 selects 16, 32, 64 or 128 us counts.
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

// Bump heap above the image, up to HEAP_LIMIT.
extern void *mallocPt;
void *malloc(size_t nbyte);
void free(void *pt);

// Ports and LEDs.
void Port_Init(void);
void Led_Display(int data);
}

#endif
