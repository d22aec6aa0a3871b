// Runs the emulator program as a user would, and the real tools that read
// its files (sigrok-cli, sox), for tests of the command line and its outputs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace s3c2440::cli {

struct Outcome {
  int status;  // exit status, or 128 + signal
  std::string out, err;
};

std::string firmware(const char* name);          // a file of the firmware build
std::string tempFile(const std::string& name);   // a path in the test's temporary folder
std::string slurp(const std::string& path);

// Starts s3c2440-sim with `args`; standard output goes to `stdoutPath`
// (a temporary file when empty), standard error to a temporary file.
pid_t startSim(const std::vector<std::string>& args, const std::string& stdoutPath, const std::string& stderrPath);
// Runs it to the end.
Outcome runSim(const std::vector<std::string>& args, const std::string& stdoutPath = "");
// Runs a shell command; its standard output and error together.
std::string shell(const std::string& command);

}  // namespace s3c2440::cli
