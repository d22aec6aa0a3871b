// Wires the board's signals to the files that record them while it runs.
#pragma once

#include "core/board.h"
#include "io/vcd_writer.h"
#include "io/wav_writer.h"

namespace s3c2440 {

// GPB1 (the buzzer), GPF4-GPF7 (the LEDs), the IRQ line, and the core's
// mode as one 1-bit signal per mode (mode_usr ... mode_sys, exactly one high
// while the mode is a valid one), which every viewer reads, sigrok included.
// Initial values are those of now; the header is written at once.
void recordSignals(Board& board, VcdWriter& vcd);

// The buzzer pin GPB1 (TOUT1) as sound.
void recordBuzzer(Board& board, WavWriter& wav);

}  // namespace s3c2440
