// Where a UART's wire goes on the host (--uart0/1/2):
//   stdio      the emulator's standard output, and its standard input as the
//              keyboard (a terminal in raw mode; a pipe or file as it is read)
//   pty        a pseudo-terminal of its own, its path printed at start, for
//              picocom, screen or any program that opens a serial port
//   file:PATH  the bytes sent, written to PATH; nothing comes in
//   none       nowhere
// Input is read on a thread of its own and handed to the run loop through
// `arrived` (Executor::hostInputArrived), which takes it at a board-time
// instant: see core/executor.h on why interactive input is not reproducible.
// What is read waits in a queue of kQueueBytes; while it is full the port
// reads no more, so the host's own buffer (a pipe's, a pseudo-terminal's)
// fills and holds the writer back, as QEMU's character devices do.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "io/command_line.h"
#include "io/output_file.h"

namespace s3c2440 {

struct PortSpec {
  enum Kind { Stdio, Pty, File, None } kind = None;
  std::string path;   // for File
  bool wait = false;  // pty,wait: the board starts once a client has opened the pty
};
Parsed<PortSpec> parsePortSpec(std::string_view text);

class HostPort {
 public:
  // The escape key on a terminal: Ctrl-A, then x to end the run; Ctrl-A
  // twice sends one Ctrl-A; Ctrl-A and any other key sends nothing.
  static constexpr char kEscape = 0x01;
  static constexpr char kDelete = 0x7F, kBackspace = 0x08;
  static constexpr std::size_t kQueueBytes = 4096;

  // `name` is the UART's ("uart1"); `console` takes what a stdio port sends.
  // Throws std::runtime_error with the port and the system's reason.
  HostPort(std::string name, const PortSpec& spec, OutputFile* console, std::function<void()> arrived);
  ~HostPort();
  HostPort(const HostPort&) = delete;
  HostPort& operator=(const HostPort&) = delete;

  const std::string& name() const { return name_; }
  PortSpec::Kind kind() const { return kind_; }
  const std::string& ptyPath() const { return ptyPath_; }  // empty unless a pty
  OutputFile* file() const { return file_.get(); }          // the output of a file port

  // A byte the UART sent.
  void put(std::uint8_t byte, bool flush);
  // Starts reading the port's input (standard input, the pty).
  void startInput();
  // Reads a terminal on standard input for Ctrl-A x alone, when no UART is
  // on it (the UARTs on ptys): other keys go nowhere.
  void startEscapeOnly();
  // For pty,wait: returns once a client has opened the pty.
  void waitForClient();
  // Up to `most` bytes of the input that arrived (run-loop thread).
  std::string take(std::size_t most);
  // Waits for one input byte: the byte, or -1 once the input has ended or
  // `giveUp` says so (it is asked every few milliseconds: a stop request).
  int takeOne(const std::function<bool()>& giveUp);
  // More input may still arrive.
  bool inputOpen() const;
  // On a terminal, Backspace (which most terminals send as DEL, 127) goes
  // to the UART as BS (8), the erase key of most firmware line editors, as
  // terminal programs offer (picocom's --imap delbs). On by default; off, a
  // key's bytes go as the terminal sends them.
  void setDeleteAsBackspace(bool on) { deleteAsBackspace_ = on; }
  // Called on the reader thread when Ctrl-A x is typed on a terminal.
  void setQuitHandler(std::function<void()> quit) { quit_ = std::move(quit); }

 private:
  void readLoop();
  void received(const char* bytes, std::size_t n);

  std::string name_;
  PortSpec::Kind kind_;
  OutputFile* console_ = nullptr;
  std::unique_ptr<OutputFile> file_;
  int inputFd_ = -1, ptyMaster_ = -1, ptySlave_ = -1;
  int wakePipe_[2] = {-1, -1};
  std::string ptyPath_;
  bool terminal_ = false, escaped_ = false, deleteAsBackspace_ = true, keysDropped_ = false;
  std::function<void()> arrived_, quit_;

  mutable std::mutex mutex_;
  std::condition_variable ready_, room_;
  bool closing_ = false;
  std::string inbox_;
  bool inputEnded_ = true;
  std::thread reader_;
};

}  // namespace s3c2440
