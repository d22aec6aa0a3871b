// Child processes for the gdb tests: the emulator with its GDB server, and
// gdb-multiarch in batch mode, with what they print captured.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace s3c2440 {
class ElfImage;
}

namespace s3c2440::gdbtest {

// The demonstration's image, loaded once, and a symbol's address in it.
const ElfImage& image();
std::uint32_t symbol(const char* name);

// A running process whose standard output and standard error are collected.
class Child {
 public:
  // `mergeErr`: standard error goes where standard output goes, in order.
  explicit Child(const std::vector<std::string>& argv, bool mergeErr = false);
  ~Child();  // kills it if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::string out();
  std::string err();
  // Waits until standard error contains `text`; false on a timeout or an exit.
  bool waitForErr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The exit status, or -1 after a timeout (the process is then killed).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void signal(int sig);

 private:
  void drain(int fd, std::string& into);

  pid_t pid_ = -1;
  int status_ = -1;
  bool exited_ = false;
  std::mutex mutex_;
  std::string out_, err_;
  std::thread outReader_, errReader_;
};

// The emulator on the demonstration image (or on what `options` give it,
// with `image` empty) with a server on a free port (--gdb 0), as fast as
// it goes unless `paced`.
class Emulator {
 public:
  explicit Emulator(std::vector<std::string> options, bool paced = false, std::string image = IMAGE_PATH);
  std::uint16_t port() const { return port_; }
  Child& process() { return child_; }

 private:
  Child child_;
  std::uint16_t port_ = 0;
};

// gdb-multiarch -batch on the image (or on `symbols`), connected to `port`,
// running `commands` in order; returns everything it printed.
std::string gdbBatch(std::uint16_t port, const std::vector<std::string>& commands,
                     const std::string& symbols = IMAGE_PATH);

// The same, started in the background.
std::unique_ptr<Child> startGdb(std::uint16_t port, const std::vector<std::string>& commands);

}  // namespace s3c2440::gdbtest
