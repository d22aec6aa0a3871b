/*
 * Starts the emulator and gdb as child processes for the tests and collects what they print. Each
 * child gets two pipes, and a reader thread per pipe appends to a string under one shared mutex
 * while the test polls or waits. An emulator is started first, since the port parsed from its
 * standard error is what the gdb command line connects to.
 */
#include "processes.h"

#include "core/elf_image.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

extern char** environ;

namespace s3c2440::gdbtest {

const ElfImage& image() {
  static const ElfImage i = ElfImage::load(IMAGE_PATH);
  return i;
}
std::uint32_t symbol(const char* name) { return image().address(name).value(); }

Child::Child(const std::vector<std::string>& argv, bool mergeErr) {
  int out[2], err[2];
  // Close-on-exec keeps these pipe ends out of other children; a write end inherited elsewhere
  // would hold off the end of file that the readers stop at. The copies made by dup2 on 1 and 2
  // stay open across the exec.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // When merged, nothing in the child writes to the err pipe, so its reader meets end of file at
  // once and err() stays empty.
  posix_spawn_file_actions_adddup2(&actions, mergeErr ? out[1] : err[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write ends, or drain would never see end of file and the
  // destructor's joins would hang.
  close(out[1]);
  close(err[1]);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  outReader_ = std::thread([this, fd = out[0]] { drain(fd, out_); });
  errReader_ = std::thread([this, fd = err[0]] { drain(fd, err_); });
}

Child::~Child() {
  // Once wait has reaped the child its pid may belong to another process, so it is signalled only
  // before that.
  if (!exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  outReader_.join();
  errReader_.join();
}

void Child::drain(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    // Locked only for the append, not for the blocking read, so out() and err() can be called
    // while the child is silent.
    std::lock_guard lock(mutex_);
    into.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
}

std::string Child::out() {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Child::err() {
  std::lock_guard lock(mutex_);
  return err_;
}

bool Child::waitForErr(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (err().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int Child::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls return the stored status.
  if (exited_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      exited_ = true;
      return status_ = -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  exited_ = true;
  // A death by signal is reported as shells do: SIGKILL (9) gives 137.
  return status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Child::signal(int sig) { kill(pid_, sig); }

Emulator::Emulator(std::vector<std::string> options, bool paced, std::string image)
    : child_([&] {
        std::vector<std::string> argv{SIM_PATH, "--gdb", "0"};
        if (!paced) argv.push_back("--fast");
        argv.insert(argv.end(), options.begin(), options.end());
        if (!image.empty()) argv.push_back(image);
        return argv;
      }()) {
  if (!child_.waitForErr("listening on 127.0.0.1:")) throw std::runtime_error("no server: " + child_.err());
  std::smatch m;
  const std::string err = child_.err();
  if (!std::regex_search(err, m, std::regex("listening on 127\\.0\\.0\\.1:(\\d+)")))
    throw std::runtime_error("no port in: " + err);
  port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
}

namespace {
std::vector<std::string> gdbArgv(std::uint16_t port, const std::vector<std::string>& commands,
                                 const std::string& symbols = IMAGE_PATH) {
  // The connection comes before the caller's commands, which gdb runs in the order given.
  std::vector<std::string> argv{GDB_PATH, "-nx", "-batch", "-ex", "set pagination off", "-ex", "set confirm off",
                                "-x", GDB_SCRIPT, "-ex", "target remote 127.0.0.1:" + std::to_string(port)};
  for (const std::string& c : commands) {
    argv.push_back("-ex");
    argv.push_back(c);
  }
  argv.push_back(symbols);
  return argv;
}
}  // namespace

std::string gdbBatch(std::uint16_t port, const std::vector<std::string>& commands, const std::string& symbols) {
  Child gdb(gdbArgv(port, commands, symbols), true);
  gdb.wait();
  return gdb.out();
}

std::unique_ptr<Child> startGdb(std::uint16_t port, const std::vector<std::string>& commands) {
  return std::make_unique<Child>(gdbArgv(port, commands), true);
}

}  // namespace s3c2440::gdbtest
