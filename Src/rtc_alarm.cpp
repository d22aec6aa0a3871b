// RTC alarm demonstration: sets the real-time clock, prints the date and time
// once a second from the tick interrupt, and sounds a buzzer on GPB1 (PWM
// timer 1) from the first alarm until the second one, five seconds later.
//
// Calendar fields pass between this code and the RTC as raw register bytes,
// unconverted and unchecked, so values that are not BCD are stored and shown
// as they are.
#include "2440addr.h"
#include "2440lib.h"
#include "def.h"
#include "option.h"

// Buzzer tone (Hz).
constexpr int FREQ = 5000;

// Time snapshot: written by GetTime, read by TickIsr, both only in the tick
// interrupt. The asm labels keep the plain names in the symbol table, where
// debuggers and the emulator look for them (GCC 12 emits a broken .size for
// such labels at -O0 only; the firmware is always built optimised).
static U16 year __asm__("year");
static U8 month __asm__("month");
static U8 date __asm__("date");
static U8 weekday __asm__("weekday");
static U8 hour __asm__("hour");
static U8 min __asm__("min");
static U8 sec __asm__("sec");

extern "C" {

// Weekday names by the raw BCDDAY byte; 1 is Sunday.
const char *week[8] = {"", "SUN", "MON", "TUES", "WED", "THURS", "FRI", "SAT"};

void xmain(void);
void SetRTCtime(U8 RTCyear, U8 RTCmon, U8 RTCdate, U8 RTCday, U8 RTChour, U8 RTCmin, U8 RTCsec);
void GetTime(void);
void OpenRTC(void);
void CloseRTC(void);
void TickIsr(void) __attribute__((interrupt("IRQ")));
void SetRTCalm(U8 AlmYear, U8 AlmMon, U8 AlmDate, U8 AlmHour, U8 AlmMin, U8 AlmSec);
void OpenAlarm(void);
void CloseAlarm(void);
void BuzzerRun(void);
void BuzzerStop(void);
void AlarmIsr(void) __attribute__((interrupt("IRQ")));

// ---------------------------------------------------------------------------
// Main flow: entered once from the start-up code, never returns.

void xmain(void) {
    ChangeClockDivider(3, 1);    // no ratio code: HCLK = PCLK = FCLK/4, async bus
    ChangeMPllValue(127, 2, 1);  // MPLLCON = 0x7F021
    Isr_Init();
    Uart_Init(0, 115200);
    Uart_Select(0);
    Uart_Printf("the main is running\n");

    SetRTCtime(0x08, 0x0A, 0x1E, 0x04, 0x0B, 0x37, 0x30);
    SetRTCalm(0x08, 0x0A, 0x1E, 0x0B, 0x37, 0x35);  // five seconds on
    OpenRTC();
    OpenAlarm();

    // From here on all work happens in the interrupt handlers.
    for (;;) {
    }
}

// ---------------------------------------------------------------------------
// RTC clock and once-a-second display. Each group of time or alarm register
// accesses is bracketed by RTCCON = 0x01 ... RTCCON = 0x00.

void SetRTCtime(U8 RTCyear, U8 RTCmon, U8 RTCdate, U8 RTCday, U8 RTChour, U8 RTCmin, U8 RTCsec) {
    RTCCON = 0x01;
    BCDYEAR = RTCyear;
    BCDMON = RTCmon;
    BCDDATE = RTCdate;
    BCDDAY = RTCday;
    BCDHOUR = RTChour;
    BCDMIN = RTCmin;
    BCDSEC = RTCsec;
    RTCCON = 0x00;
}

void GetTime(void) {
    RTCCON = 0x01;
    year = BCDYEAR;
    month = BCDMON;
    date = BCDDATE;
    weekday = BCDDAY;
    hour = BCDHOUR;
    min = BCDMIN;
    sec = BCDSEC;
    RTCCON = 0x00;
}

// Tick interrupt on, once a second: TICNT = enable | 127.
void OpenRTC(void) {
    TICNT |= 0xFF;
    pISR_INT<INT_TICK> = TickIsr;
    INTMSK &= ~BIT_TICK;
}

void CloseRTC(void) {
    TICNT &= static_cast<U8>(~0x80);  // tick off, count kept
    INTMSK |= BIT_TICK;
}

// A BCDDAY byte above 7 has no name; it prints the empty name of day 0.
void TickIsr(void) {
    ClearPending(BIT_TICK);
    GetTime();
    const char *name = week[weekday < 8 ? weekday : 0];
    Uart_Printf("RTC TIME : %4d-%02d-%02d - %s - %02d:%02d:%02x\n", year, month, date, name, hour, min,
                sec);
}

// ---------------------------------------------------------------------------
// Alarm and buzzer

void SetRTCalm(U8 AlmYear, U8 AlmMon, U8 AlmDate, U8 AlmHour, U8 AlmMin, U8 AlmSec) {
    RTCCON = 0x01;
    ALMYEAR = AlmYear;
    ALMMON = AlmMon;
    ALMDATE = AlmDate;
    ALMHOUR = AlmHour;
    ALMMIN = AlmMin;
    ALMSEC = AlmSec;
    RTCCON = 0x00;
}

// Alarm on, comparing all six fields; a stale alarm request is dropped
// before the source is unmasked.
void OpenAlarm(void) {
    RTCALM = 0x7F;
    ClearPending(BIT_RTC);
    pISR_INT<INT_RTC> = AlarmIsr;
    INTMSK &= ~BIT_RTC;
}

void CloseAlarm(void) {
    RTCALM = 0x00;
    INTMSK |= BIT_RTC;
}

// TOUT1 on GPB1 at PCLK_HZ / 16 / 8 / 210, about FREQ, 50 % duty.
void BuzzerRun(void) {
    GPBCON = (GPBCON & ~0x4u) | 0x8u;  // GPB1 = TOUT1
    TCFG0 = 0x0000000F;                // prescaler 0 = 15
    TCFG1 |= 0x20;                     // timer 1 divider 1/8 (from 1/2)
    TCNTB1 = PCLK_HZ / 16 / 8 / FREQ;
    TCMPB1 = TCNTB1 >> 1;
    TCON |= 0xB00;                     // timer 1: start, manual update, auto-reload
    TCON &= ~0x200u;                   // end the manual update
}

void BuzzerStop(void) {
    GPBCON = (GPBCON & ~0x8u) | 0x4u;  // GPB1 = output
    GPBDAT &= ~0x2u;                   // driven low
    TCON &= ~0x100u;                   // timer 1 stopped
}

// First alarm: buzzer on and the alarm moved to second 0x40. Second alarm:
// buzzer off and the alarm switched off.
void AlarmIsr(void) {
    static U8 FalgBuzzerStop __asm__("FalgBuzzerStop");  // 0: start the buzzer, 1: stop it

    ClearPending(BIT_RTC);
    if (FalgBuzzerStop == 0) {
        BuzzerRun();
        SetRTCalm(0x08, 0x0A, 0x1E, 0x0B, 0x37, 0x40);
        FalgBuzzerStop = 1;
        Uart_Printf("Run alarm\n");
    } else {
        BuzzerStop();
        CloseAlarm();
        Uart_Printf("Stop alarm\n");
    }
}

}  // extern "C"
