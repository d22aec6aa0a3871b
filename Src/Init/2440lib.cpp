// Board support library of the S3C2440 board: serial console, calibrated
// delay and watchdog stopwatch, clock control, fault halts, bump heap,
// port set-up and LEDs. All peripheral work is polled register access.
#include "2440lib.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "2440addr.h"
#include "2440slib.h"
#include "option.h"

// Region bound from the linker script: the first address after the
// zero-initialised data.
extern "C" char Image_RW_Limit[] __asm__("Image$$RW$$Limit");

namespace {

bool IsUartChannel(int ch) { return ch >= 0 && ch <= 2; }

// Endless loop (a branch to itself) that ends a fault halt.
[[noreturn]] void Halt() {
    for (;;) {
    }
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Serial console output

int whichUart = 1;

// UBRDIVn for UART clock pclk and rate baud, rounded to the nearest divisor.
// A rate of 0 or below has no divisor: the slowest setting, 0xFFFF, is used
// rather than dividing by zero or converting an out-of-range value.
static int UartDivisor(int pclk, int baud) {
    if (baud <= 0) return 0xFFFF;
    return static_cast<int>(pclk * 0.0625 / baud + 0.5) - 1;
}

void Uart_Init(int pclk, int baud) {
    if (pclk == 0) pclk = PCLK_HZ;

    UFCON0 = 0;  // FIFOs off
    UFCON1 = 0;
    UFCON2 = 0;
    UMCON0 = 0;  // no automatic flow control
    UMCON1 = 0;

    ULCON0 = 3;  // 8N1, normal mode
    UCON0 = 0x245;  // polled rx/tx, rx error status, tx level, PCLK
    UBRDIV0 = 0x34;  // fixed divisor: UART0 runs at PCLK / 848

    ULCON1 = 3;
    UCON1 = 0x245;
    const int divisor = UartDivisor(pclk, baud);
    UBRDIV1 = divisor;

    ULCON2 = 3;
    UCON2 = 0x245;
    UBRDIV2 = divisor;

    Uart_TxEmpty(whichUart);
}

void Uart_Select(int ch) { whichUart = ch; }

void Uart_TxEmpty(int ch) {
    if (!IsUartChannel(ch)) return;
    while (!(UartReg(UTRSTAT0, ch) & 0x4)) {  // transmitter empty
    }
}

// Waits for the holding register, pauses 1 ms (once Delay is calibrated) and
// hands over one byte.
static void UartPut(int ch, U8 byte) {
    while (!(UartReg(UTRSTAT0, ch) & 0x2)) {  // transmit buffer empty
    }
    Delay(10);
    UartReg(UTXH0, ch) = byte;
}

void Uart_SendByte(int data) {
    const int ch = whichUart;
    if (!IsUartChannel(ch)) return;
    if (data == '\n') UartPut(ch, '\r');
    UartPut(ch, static_cast<U8>(data));
}

void Uart_SendString(const char *pt) {
    while (*pt) Uart_SendByte(static_cast<U8>(*pt++));
}

// Output longer than 255 characters is cut at 255: the text never runs past
// the 256-byte buffer.
void Uart_Printf(const char *fmt, ...) {
    char string[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(string, sizeof string, fmt, ap);
    va_end(ap);
    Uart_SendString(string);
}

// ---------------------------------------------------------------------------
// Serial console input

U8 Uart_Getch(void) {
    const int ch = whichUart;
    if (!IsUartChannel(ch)) return 0;
    while (!(UartReg(UTRSTAT0, ch) & 0x1)) {  // receive data ready
    }
    return UartReg(URXH0, ch);
}

U8 Uart_GetKey(void) {
    const int ch = whichUart;
    if (!IsUartChannel(ch)) return 0;
    if (UartReg(UTRSTAT0, ch) & 0x1) return UartReg(URXH0, ch);
    return 0;
}

// Characters typed while the buffer is full are neither stored nor echoed,
// so the terminal shows exactly the line that is kept. A size below 1 leaves
// no room even for the terminating zero: nothing at all is stored. The test
// is length + 1 < size, never size - 1, which would wrap for INT_MIN.
void Uart_GetStringN(char *string, int size) {
    int length = 0;
    for (;;) {
        const U8 c = Uart_Getch();
        if (c == '\r') break;
        if (c == '\b') {
            if (length > 0) {
                Uart_Printf("\b \b");
                length--;
            }
        } else if (length + 1 < size) {  // room for c and the zero
            string[length++] = static_cast<char>(c);
            Uart_SendByte(c);
        }
    }
    if (size > 0) string[length] = '\0';
    Uart_SendByte('\n');
}

void Uart_GetString(char *string) { Uart_GetStringN(string, UART_LINE_SIZE); }

// Numbers beyond the 32-bit range wrap modulo 2^32.
int Uart_GetIntNum(void) {
    char str[30];
    Uart_GetStringN(str, sizeof str);

    const char *digits = str;
    const bool negative = (str[0] == '-');
    if (negative) digits++;
    if (strlen(digits) == 0) return -1;

    U32 result = 0;
    for (const char *p = digits; *p; p++) {
        const int figure = static_cast<U8>(*p) - '0';
        if (figure < 0 || figure > 9) {
            Uart_Printf("Error: Input is not a decimal number\n");
            return -1;
        }
        result = result * 10 + static_cast<U32>(figure);
    }
    return static_cast<int>(negative ? 0u - result : result);
}

// ---------------------------------------------------------------------------
// Calibrated delay and watchdog stopwatch

volatile int delayLoopCount;

// `passes` runs of an empty loop of `count` iterations. One function for
// the measuring run and every later delay, so both time the same code; the
// volatile index keeps the compiler from removing or folding it.
[[gnu::noinline, gnu::noclone]] static void DelayLoop(int passes, int count) {
    for (; passes > 0; passes--) {
        for (volatile int i = 0; i < count; i++) {
        }
    }
}

void Delay(int time) {
    const bool measuring = (time == 0);
    if (measuring) {
        delayLoopCount = 800;
        WTCON = 0x8610;  // prescaler 134, 1/64, stopped
        WTDAT = 0xFFFF;
        WTCNT = 0xFFFF;
        WTCON = 0x8630;  // running: one count every 64 us at PCLK_HZ
        time = 200;
    }

    DelayLoop(time, delayLoopCount);

    if (measuring) {
        WTCON = 0x8610;
        int elapsed = 0xFFFF - static_cast<int>(WTCNT);
        // A run shorter than one count is taken as one count, the
        // resolution of the measurement, instead of dividing by zero.
        if (elapsed == 0) elapsed = 1;
        // 200 x 800 iterations took elapsed x 64 us: iterations per 100 us.
        delayLoopCount = 16000000 / (elapsed * 64);
    }
}

// The divider goes in unchecked: bits of a value outside 0-3 land above the
// division field (bit 2 of the divider starts the counter at once, higher
// bits add to the prescaler). Neither the interrupt nor the reset enable can
// be reached, since the divider starts at bit 3 and bit 2 is cleared below.
void Timer_Start(int divider) {
    WTCON = 0x8600 | (static_cast<U32>(divider) << 3);
    WTDAT = 0xFFFF;
    WTCNT = 0xFFFF;
    WTCON = (WTCON & ~0x24u) | 0x20u;  // run, interrupt off
}

int Timer_Stop(void) {
    WTCON = 0x8600;
    return 0xFFFF - static_cast<int>(WTCNT);
}

// ---------------------------------------------------------------------------
// Clock control

// MDIV 19:12, PDIV 9:4, SDIV 1:0; each value is masked to its field.
static U32 PllWord(int mdiv, int pdiv, int sdiv) {
    return ((static_cast<U32>(mdiv) & 0xFF) << 12) | ((static_cast<U32>(pdiv) & 0x3F) << 4) |
           (static_cast<U32>(sdiv) & 0x3);
}

void ChangeMPllValue(int mdiv, int pdiv, int sdiv) { MPLLCON = PllWord(mdiv, pdiv, sdiv); }

void ChangeUPllValue(int mdiv, int pdiv, int sdiv) { UPLLCON = PllWord(mdiv, pdiv, sdiv); }

// Ratio codes: 1 followed by the divisor (11 = HCLK is FCLK, 12 = FCLK/2,
// 13 = FCLK/3, 16 = FCLK/6, 18 = FCLK/8; anything else FCLK/4), and 12 for
// PCLK = HCLK/2 (anything else PCLK = HCLK).
void ChangeClockDivider(int hdivn_val, int pdivn_val) {
    int hdivn;
    switch (hdivn_val) {
        case 11: hdivn = 0; break;
        case 12: hdivn = 1; break;
        case 13:
        case 16: hdivn = 3; break;
        default: hdivn = 2; break;
    }
    const int pdivn = (pdivn_val == 12) ? 1 : 0;

    CLKDIVN = static_cast<U32>((hdivn << 1) | pdivn);
    if (hdivn_val == 16)
        CAMDIVN = (CAMDIVN & ~0x300u) | 0x100u;  // HCLK3_HALF
    else if (hdivn_val == 18)
        CAMDIVN = (CAMDIVN & ~0x300u) | 0x200u;  // HCLK4_HALF

    // The core runs from FCLK while the bus is slower, from HCLK otherwise.
    if (hdivn != 0)
        MMU_SetAsyncBusMode();
    else
        MMU_SetFastBusMode();
}

// ---------------------------------------------------------------------------
// Fault halts and interrupt-controller reset

void HaltUndef(void) {
    Uart_Printf("Undefined instruction exception.\n");
    Halt();
}

void HaltSwi(void) {
    Uart_Printf("SWI exception!!!\n");
    Halt();
}

void HaltPabort(void) {
    Uart_Printf("Pabort exception.\n");
    Halt();
}

void HaltDabort(void) {
    Uart_Printf("Dabort exception.\n");
    Halt();
}

void Isr_Init(void) {
    pISR_UNDEF = HaltUndef;
    pISR_SWI = HaltSwi;
    pISR_PABORT = HaltPabort;
    pISR_DABORT = HaltDabort;
    INTMOD = 0x0;               // every source is an IRQ
    INTMSK = BIT_ALLMSK;        // every source masked
    INTSUBMSK = 0xFFFFFFFF >> 17;  // all 15 sub-sources masked
}

// ---------------------------------------------------------------------------
// Bump heap: blocks in address order above the image, released by moving
// the mark back. HEAP_LIMIT lies above the mode stacks, IsrTable and the end
// of SDRAM, so a block is also kept below the lowest stack: it may end at
// _STACK_FLOOR but not beyond it.

void *mallocPt = Image_RW_Limit;

void *malloc(size_t nbyte) {
    const uint64_t start = reinterpret_cast<uintptr_t>(mallocPt);
    const uint64_t end = start + ((static_cast<uint64_t>(nbyte) + 3) & ~uint64_t{3});
    if (end > HEAP_LIMIT || end > _STACK_FLOOR) return nullptr;
    mallocPt = reinterpret_cast<void *>(static_cast<uintptr_t>(end));
    return reinterpret_cast<void *>(static_cast<uintptr_t>(start));
}

void free(void *pt) { mallocPt = pt; }

// ---------------------------------------------------------------------------
// Port set-up and LEDs

void Port_Init(void) {
    GPACON = 0x7FFFFF;      // GPA0-22: functions
    GPBCON = 0x155555;      // GPB0-10: outputs
    GPBUP = 0x7FF;
    GPCCON = 0xAAAAAAAA;    // GPC0-15: first function
    GPCUP = 0xFFFF;
    GPDCON = 0xAAAAAAAA;    // GPD0-15: first function
    GPDUP = 0xFFFF;
    GPECON = 0xAAAAAAAA;    // GPE0-15: first function
    GPEUP = 0xFFFF;
    GPFCON = 0x55AA;        // GPF0-3: EINT0-3; GPF4-7: LED outputs
    GPFUP = 0xFF;
    GPGCON = 0xFF95FFBA;
    GPGUP = 0xFFFF;
    GPHCON = 0x2AFAAA;      // GPH0-5, 8-10: first function; GPH6-7: second
    GPHUP = 0x7FF;
    GPJDAT = 0x1000;
    GPJCON = 0x16AAAA;
    GPJUP = 0xFFFFF7FF;
    GPJDAT = 0x0;
    GPJCON = 0x16AAAA;
    GPJUP = 0x1FFF;
    EXTINT0 = 0x22222222;   // EINT0-7: falling edge
    EXTINT1 = 0x22222222;   // EINT8-15: falling edge, no filter
    EXTINT2 = 0x22222222;   // EINT16-23: falling edge, no filter
}

// Bit k of data lights the LED on GPF(4 + k): a 1 drives the pin low.
void Led_Display(int data) {
    GPFDAT = (GPFDAT & ~0xF0u) | ((~static_cast<U32>(data) & 0xF) << 4);
}

}  // extern "C"
