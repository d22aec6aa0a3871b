// Buttons and LEDs: the button on EINT0 (GPF0) counts up on the LED nibble
// (GPF4-GPF7, lit low), the button on EINT2 (GPF2) puts the LEDs out. Each
// press is an interrupt on its falling edge, as Port_Init sets the pins up.
//
//   build/sim/s3c2440-sim --fast --script examples/buttons/presses.script --vcd leds.vcd build/firmware/buttons.elf
#include "2440addr.h"
#include "2440lib.h"

extern "C" {
void Eint0Isr(void) __attribute__((interrupt("IRQ")));
void Eint2Isr(void) __attribute__((interrupt("IRQ")));
}

static int count;

void Eint0Isr(void) {
    ClearPending(BIT_EINT0);
    count = (count + 1) & 0xF;
    Led_Display(count);
    Uart_Printf("EINT0: LEDs %x\n", count);
}

void Eint2Isr(void) {
    ClearPending(BIT_EINT2);
    count = 0;
    Led_Display(0);
    Uart_Printf("EINT2: LEDs off\n");
}

extern "C" void xmain(void) {
    ChangeClockDivider(3, 1);
    ChangeMPllValue(127, 2, 1);
    Isr_Init();
    Port_Init();  // GPF0-3 as EINT0-3 on falling edges, GPF4-7 the LEDs
    Uart_Init(0, 115200);
    Uart_Select(0);
    Led_Display(0);
    Uart_Printf("press EINT0 to count, EINT2 to clear\n");

    pISR_INT<EINT0> = Eint0Isr;
    pISR_INT<EINT2> = Eint2Isr;
    ClearPending(BIT_EINT0 | BIT_EINT2);  // edges seen while the pins were set up
    INTMSK &= ~(BIT_EINT0 | BIT_EINT2);
    for (;;) {
    }
}
