// Peak RSS of the command-line program running each hostile guest for 2
// board seconds (--fast), against the same for 0.1 s: a guest's faults
// must not make memory grow with board time. Then the wall time of the
// guests that keep the core busiest per board second:
// an interrupt storm (timer 0 with count 0, its request never cleared), an
// undefined-instruction loop, a software-interrupt loop and a read of a
// missing register in a loop. Each runs 5 board seconds with the watchdog
// stopped; prints the wall time, the instructions retired and their rate.
// Arguments: board seconds (default 5), then one guest's name to run only it.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "../tests/sim/hostile_guests.h"
#include "core/board.h"

using namespace s3c2440;

namespace {

// Peak RSS in MiB of one run of the program on `image` for `seconds` of board time.
double peakMiB(const std::string& image, const char* seconds) {
  const std::string sim = SIM_PROGRAM;
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(sim.c_str(), sim.c_str(), "--fast", "--seconds", seconds, image.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  return usage.ru_maxrss / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc <= 2) {
    const std::string image = "/tmp/hostile-guest-" + std::to_string(getpid()) + ".elf";
    for (const auto& g : guest::hostileGuests()) {
      guest::writeElf(image, 0, {{0, guest::vectorTable(g.vectors)}, {guest::kStart, guest::program(g, false)}});
      std::printf("%-28s peak RSS %6.1f MiB at 0.1 board s, %6.1f MiB at 2 board s\n", g.name,
                  peakMiB(image, "0.1"), peakMiB(image, "2"));
    }
    std::remove(image.c_str());
  }
  const double boardSeconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const char* wanted[] = {"InterruptStorm", "UndefinedInALoop", "SoftwareInterruptLoop", "MissingRegisterStorm"};
  for (const char* name : wanted) {
    if (argc > 2 && std::strcmp(argv[2], name) != 0) continue;
    const auto& all = guest::hostileGuests();
    const auto it = std::find_if(all.begin(), all.end(), [&](const auto& g) { return std::strcmp(g.name, name) == 0; });
    Board board;
    board.diagnostics().setEcho(false);
    const auto vectors = guest::vectorTable(it->vectors);
    board.writeMemory(0, vectors.data(), vectors.size() * 4);
    const auto words = guest::program(*it, false);
    board.writeMemory(guest::kStart, words.data(), words.size() * 4);
    board.cpu().setPc(guest::kStart);
    RunLimits limits;
    limits.until = static_cast<Time>(boardSeconds * static_cast<double>(kSecond));
    const auto start = std::chrono::steady_clock::now();
    const Stop stop = board.run(limits);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-22s %.1f board s (%s) in %7.3f s wall, %11llu instructions, %6.1f M instructions/s\n", name,
                toSeconds(stop.time), stopReasonName(stop.reason), wall,
                static_cast<unsigned long long>(board.instructionsRetired()), board.instructionsRetired() / wall / 1e6);
  }
}
