/*
 * Starts the emulator as a child process with its output sent to files, and reads those files back
 * for the tests. startSim forks and returns at once; runSim adds the wait, the decoding of the
 * status and the reading of the output. shell goes through a pipe instead and hands back text
 * without a status.
 */
#include "sim_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace s3c2440::cli {

std::string firmware(const char* name) { return std::string(FIRMWARE_DIR) + "/" + name; }

std::string tempFile(const std::string& name) {
  // The same name gives the same path throughout one test, so a second runSim there overwrites the
  // first one's stderr file. Outside a test the middle part is "x".
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // The process id keeps two runs of the suite at once (two build trees) apart.
  return ::testing::TempDir() + "cli_" + std::to_string(::getpid()) + "_" + (test ? test->name() : "x") + "_" + name;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

pid_t startSim(const std::vector<std::string>& args, const std::string& stdoutPath, const std::string& stderrPath) {
  std::vector<char*> argv{const_cast<char*>(SIM_PROGRAM)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    // _exit skips the exit handlers and stdio buffers copied from the test process, which exit
    // would run and flush a second time.
    if (out < 0 || err < 0 || in < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execv(SIM_PROGRAM, argv.data());
    ::_exit(127);
  }
  return pid;
}

Outcome runSim(const std::vector<std::string>& args, const std::string& stdoutPath) {
  const std::string out = stdoutPath.empty() ? tempFile("stdout") : stdoutPath;
  const std::string err = tempFile("stderr");
  const pid_t pid = startSim(args, out, err);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by signal 11 gives 139. A caller that named its own stdout file gets an empty
  // out and reads the file itself.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
          stdoutPath.empty() ? slurp(out) : std::string(), slurp(err)};
}

std::string shell(const std::string& command) {
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string text;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
  ::pclose(pipe);
  return text;
}

}  // namespace s3c2440::cli
