// Sleep and wake-up: the chip sleeps twice, woken first by the RTC alarm
// two seconds on, then by the button on EINT0. A wake-up from sleep is a
// reset: the start-up code runs again and resumes at the address in
// GSTATUS3, here its own StartPointAfterSleepWakeUp, so the program starts
// over from xmain with its data set anew. What it must remember across a
// sleep it keeps in GSTATUS4 (the number of sleeps so far), which the chip
// keeps powered; the RTC keeps counting, and SRCPND tells what woke it.
//
//   build/sim/s3c2440-sim --fast --script examples/sleep/wake.script build/firmware/sleep.elf
#include "2440addr.h"
#include "2440lib.h"

extern "C" void StartPointAfterSleepWakeUp(void);

constexpr U32 CLKCON_SLEEP = 1u << 3;
constexpr U32 GSTATUS2_WAKEUP = 1u << 1;    // the reset was a wake-up from sleep
constexpr U8 RTCALM_GLOBAL_SECOND = 0x41;   // alarm on, comparing the second only

static void SetClockAndAlarm(void) {
    RTCCON = 0x01;
    BCDYEAR = 0x26;
    BCDMON = 0x12;
    BCDDATE = 0x25;
    BCDDAY = 0x06;
    BCDHOUR = 0x12;
    BCDMIN = 0x00;
    BCDSEC = 0x00;  // the next second comes one second from now
    ALMSEC = 0x02;
    RTCALM = RTCALM_GLOBAL_SECOND;
    RTCCON = 0x00;
}

static void Sleep(void) {
    GSTATUS3 = reinterpret_cast<U32>(StartPointAfterSleepWakeUp);
    Uart_TxEmpty(0);  // the last line is out before the UART loses its power
    // Every interrupt source stays masked (Isr_Init): no handler runs, and
    // none touches SDRAM while it is in self refresh.
    EnterPowerDown(CLKCON | CLKCON_SLEEP);
}

extern "C" void xmain(void) {
    ChangeClockDivider(3, 1);
    ChangeMPllValue(127, 2, 1);
    Isr_Init();
    Port_Init();  // GPF0-3 as EINT0-3: a press wakes the chip
    Uart_Init(0, 115200);
    Uart_Select(0);

    if (GSTATUS2 & GSTATUS2_WAKEUP) {
        const U32 woken = SRCPND;
        GSTATUS2 = GSTATUS2_WAKEUP;
        ClearPending(woken & (BIT_RTC | BIT_EINT0));
        RTCCON = 0x01;
        const U8 second = BCDSEC;
        RTCCON = 0x00;
        Uart_Printf("woken by %s at second %02x\n", woken & BIT_RTC ? "the RTC alarm" : "EINT0", second);
    } else {
        GSTATUS4 = 0;
        Uart_Printf("power on\n");
    }

    const U32 sleeps = GSTATUS4;
    if (sleeps == 0) {
        SetClockAndAlarm();
        Uart_Printf("asleep until the RTC alarm at second 02\n");
    } else if (sleeps == 1) {
        RTCALM = 0x00;  // the button alone wakes the chip now
        Uart_Printf("asleep until EINT0 is pressed\n");
    } else {
        Uart_Printf("awake after %lu sleeps\n", sleeps);
        for (;;) {
        }
    }
    GSTATUS4 = sleeps + 1;
    Sleep();
}
