/*
 * Switches one terminal at a time to raw input and puts it back at exit or on a fatal signal.
 * `saved` is meaningful only while savedFd is not negative, which is how restore() knows there is
 * something to undo.
 */
#include "io/terminal.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <initializer_list>

namespace s3c2440::terminal {
namespace {

struct termios saved;
volatile sig_atomic_t savedFd = -1;

void restoreAndReraise(int sig) {
  restore();
  // The default action must be back before the raise, or this handler would be entered again
  // instead of the signal ending the process.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

bool makeRaw(int fd) {
  if (savedFd >= 0 || !isatty(fd) || tcgetattr(fd, &saved) != 0) return false;
  struct termios raw = saved;
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP | BRKINT | PARMRK);
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  raw.c_cc[VQUIT] = _POSIX_VDISABLE;
  raw.c_cc[VSUSP] = _POSIX_VDISABLE;
  if (tcsetattr(fd, TCSAFLUSH, &raw) != 0) return false;
  savedFd = fd;
  static bool installed = false;
  if (!installed) {
    installed = true;
    std::atexit(restore);
    for (int sig : {SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGPIPE})
      std::signal(sig, restoreAndReraise);
  }
  return true;
}

void restore() {
  const int fd = savedFd;
  if (fd < 0) return;
  tcsetattr(fd, TCSAFLUSH, &saved);
  savedFd = -1;
}

}  // namespace s3c2440::terminal
