// s3c2440-sim: runs a firmware image on the emulated S3C2440 board.
// UART0's bytes go to standard output unchanged; everything else the
// emulator has to say goes to standard error.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "app/messages.h"
#include "app/options.h"
#include "app/program_run.h"
#include "app/state_runs.h"

using namespace s3c2440;

namespace {

// A standard stream the emulator was started without is held by a device,
// so that no file it opens takes its number: standard input reads as ended,
// and writes to standard output or error fail as on a full disk, which ends
// the run as any failed output does.
void holdClosedStandardStreams() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = ::open(fd == STDIN_FILENO ? "/dev/null" : "/dev/full", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (held >= 0 && held != fd) {
      dup2(held, fd);
      ::close(held);
    }
  }
}

int runProgram(int argc, char** argv) {
  Options options;
  if (const auto status = parseCommandLine(argc, argv, options)) return *status;
  std::optional<StateFile> loadedState;
  if (const auto status = readStateToLoad(options, loadedState)) return *status;
  if (const auto status = checkOptions(options, loadedState.has_value())) return *status;
  try {
    ProgramRun run(options, loadedState);
    return run.report(run.run());
  } catch (const std::exception& e) {
    say("s3c2440-sim: error: {}\n", e.what());
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  holdClosedStandardStreams();
  int status;
  try {
    status = runProgram(argc, argv);
  } catch (const std::exception&) {
    status = 4;  // only a failed write of a message gets here: nothing more can be said
  }
  if (std::fflush(stderr) != 0 || std::ferror(stderr)) return status == 0 ? 4 : status;
  return status;
}
