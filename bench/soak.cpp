// Soak: the demonstration for a board day with --fast, through the
// command-line program. Checks that every console time line is there once,
// in order, each one second after the one before, and prints the wall time and peak RSS of that run
// and of a 60 s run for comparison. An argument gives the board seconds of
// the long run (default 86401: line n comes just after board second n).
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const std::string kSim = std::string(FIRMWARE_DIR) + "/../sim/s3c2440-sim";
const std::string kImage = std::string(FIRMWARE_DIR) + "/rtc_alarm.elf";

struct Figures {
  long lines = 0, gaps = 0, firstBad = -1;
  double wall = 0;
  long maxRssKiB = 0;
  int status = 0;
};

Figures run(long seconds) {
  Figures f;
  int out[2];
  if (pipe(out) != 0) std::abort();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    const std::string s = std::to_string(seconds);
    execl(kSim.c_str(), kSim.c_str(), "--fast", "--seconds", s.c_str(), kImage.c_str(), nullptr);
    _exit(127);
  }
  close(out[1]);
  FILE* in = fdopen(out[0], "r");
  char line[256];
  long previous = -1;
  std::string previousLine;
  while (std::fgets(line, sizeof line, in)) {
    int y, mo, d, h, mi, s;
    char day[8];
    if (std::sscanf(line, "RTC TIME : %d-%d-%d - %7s - %d:%d:%x", &y, &mo, &d, day, &h, &mi, &s) != 7) continue;
    // The image sets its clock with bytes that are not all BCD, which the RTC
    // counts as the chip does (minute 0x39 is followed by 0x40): only the
    // seconds register, printed in hex, is a plain BCD count. Each line must
    // hold the second after the one before, and differ from it.
    const long t = (s >> 4) * 10 + (s & 0xF);
    if (previous >= 0 && (t != (previous + 1) % 60 || previousLine == line)) {
      ++f.gaps;
      if (f.firstBad < 0) f.firstBad = f.lines;
    }
    previousLine = line;
    previous = t;
    ++f.lines;
  }
  fclose(in);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  f.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.maxRssKiB = usage.ru_maxrss;
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return f;
}

void print(long seconds, const Figures& f) {
  fmt::print("{:6} board s: exit {}, {} time lines, {} out of step{}, {:.1f} s wall, peak RSS {:.1f} MiB\n", seconds,
             f.status, f.lines, f.gaps, f.firstBad >= 0 ? fmt::format(" (first at line {})", f.firstBad) : "",
             f.wall, f.maxRssKiB / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  const long seconds = argc > 1 ? std::atol(argv[1]) : 86401;  // the 86,400th line comes just after 86,400 s
  const Figures shortRun = run(60);
  print(60, shortRun);
  const Figures longRun = run(seconds);
  print(seconds, longRun);
  fmt::print("peak RSS grew by {:.1f} MiB from 60 s to {} s\n", (longRun.maxRssKiB - shortRun.maxRssKiB) / 1024.0,
             seconds);
  return longRun.gaps == 0 && longRun.status == 0 ? 0 : 1;
}
