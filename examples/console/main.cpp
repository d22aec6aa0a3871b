// A console program: asks for a name and a number on UART0 and answers.
// Lines are edited as they are typed (Backspace erases with ^H); a number
// is decimal with an optional sign, and anything else is refused.
//
//   build/sim/s3c2440-sim build/firmware/console.elf        (type; Ctrl-A x ends)
//   build/sim/s3c2440-sim --fast --script examples/console/session.script build/firmware/console.elf
#include "2440addr.h"
#include "2440lib.h"

extern "C" void xmain(void) {
    // The clock set-up the library's fixed PCLK_HZ was chosen for, then the
    // console; without it UART0 runs at the reset clocks' 41,273 baud.
    ChangeClockDivider(3, 1);
    ChangeMPllValue(127, 2, 1);
    Isr_Init();
    Uart_Init(0, 115200);
    Uart_Select(0);

    for (;;) {
        char name[UART_LINE_SIZE];
        Uart_Printf("What is your name? ");
        Uart_GetString(name);
        Uart_Printf("Hello, %s. A number? ", name);
        const int n = Uart_GetIntNum();
        Uart_Printf("%d squared is %d\n", n, n * n);
    }
}
