// Standard input as the console's keyboard: while the emulator runs, a
// terminal on it is in raw mode (each key at once, no echo, Enter as a
// carriage return, no flow control, Ctrl-\ and Ctrl-Z passed through as
// keys); Ctrl-C still raises SIGINT, which stops the run. The terminal's
// settings are restored on every way out: a normal end, exit(), and the
// signals that end the process (the handlers restore and then re-raise).
#pragma once

namespace s3c2440::terminal {

// Puts `fd` in raw mode if it is a terminal; true when it did.
bool makeRaw(int fd);
// Restores what makeRaw changed; safe in a signal handler, idempotent.
void restore();

}  // namespace s3c2440::terminal
