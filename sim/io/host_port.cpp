/*
 * Carries one UART's bytes between the emulator and a host endpoint: the standard streams, a
 * pseudo-terminal or a file. Outgoing bytes are written by put on the caller's thread. Incoming
 * bytes are read by readLoop on a thread that startInput or startEscapeOnly starts, filtered by
 * received and appended to inbox_, which take and takeOne empty. mutex_ guards inbox_, inputEnded_
 * and closing_; ready_ tells a waiting takeOne of new input or its end, and room_ tells the reader
 * that space was freed or the port is closing.
 */
#include "io/host_port.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/host_wait.h"
#include "io/terminal.h"

namespace s3c2440 {

Parsed<PortSpec> parsePortSpec(std::string_view text) {
  if (text == "stdio") return {PortSpec{PortSpec::Stdio, {}}};
  if (text == "pty") return {PortSpec{PortSpec::Pty, {}}};
  if (text == "pty,wait") return {PortSpec{PortSpec::Pty, {}, true}};
  if (text == "none") return {PortSpec{PortSpec::None, {}}};
  // The size test sends a bare "file:" on to the error below, so a File spec has a path of at
  // least one character.
  if (text.substr(0, 5) == "file:" && text.size() > 5) return {PortSpec{PortSpec::File, std::string(text.substr(5))}};
  return {fmt::format("'{}' is not a port: stdio, pty, pty,wait, file:PATH or none", text)};
}

HostPort::HostPort(std::string name, const PortSpec& spec, OutputFile* console, std::function<void()> arrived)
    : name_(std::move(name)), kind_(spec.kind), console_(console), arrived_(std::move(arrived)) {
  // Reads errno, so it has to be called straight after the call that failed.
  const auto fail = [this](const char* what) {
    throw std::runtime_error(fmt::format("{}: cannot {} a pseudo-terminal: {}", name_, what, std::strerror(errno)));
  };
  switch (kind_) {
    case PortSpec::Stdio: inputFd_ = STDIN_FILENO; break;
    case PortSpec::File: file_ = std::make_unique<OutputFile>(name_ + " output", spec.path); break;
    case PortSpec::None: break;
    case PortSpec::Pty: {
      ptyMaster_ = posix_openpt(O_RDWR | O_NOCTTY);
      if (ptyMaster_ < 0) fail("open");
      if (grantpt(ptyMaster_) != 0 || unlockpt(ptyMaster_) != 0) fail("unlock");
      ptyPath_ = ptsname(ptyMaster_);
      // The emulator holds the far end open too, in raw mode: bytes sent
      // wait there for a client, and a client that leaves does not hang up
      // the port. A full buffer (nobody reading) drops what is sent.
      ptySlave_ = open(ptyPath_.c_str(), O_RDWR | O_NOCTTY);
      if (ptySlave_ < 0) fail("open the far end of");
      struct termios raw;
      if (tcgetattr(ptySlave_, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(ptySlave_, TCSANOW, &raw);
      }
      // Non-blocking, so that put on a full buffer loses the byte instead of stalling the run;
      // readLoop in turn has to take EAGAIN as a reason to poll again.
      fcntl(ptyMaster_, F_SETFL, fcntl(ptyMaster_, F_GETFL) | O_NONBLOCK);
      inputFd_ = ptyMaster_;
      break;
    }
  }
}

// The reader may be asleep in either of two places: closing_ with room_ wakes it from a full
// queue, the pipe byte from poll. The descriptors are closed after the join, since the thread
// polls them until then.
HostPort::~HostPort() {
  if (reader_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    room_.notify_all();
    const char stop = 0;
    (void)!write(wakePipe_[1], &stop, 1);
    reader_.join();
  }
  for (int fd : {wakePipe_[0], wakePipe_[1], ptySlave_, ptyMaster_})
    if (fd >= 0) close(fd);
  if (terminal_) terminal::restore();
}

void HostPort::put(std::uint8_t byte, bool flush) {
  switch (kind_) {
    case PortSpec::Stdio:
      console_->put(static_cast<char>(byte));
      if (flush) console_->flush();
      break;
    case PortSpec::File: file_->put(static_cast<char>(byte)); break;
    case PortSpec::Pty: (void)!write(ptyMaster_, &byte, 1); break;  // dropped when nobody reads
    case PortSpec::None: break;
  }
}

void HostPort::startInput() {
  // File and None ports have no inputFd_ and stop here, as does a second call once a reader
  // exists.
  if (inputFd_ < 0 || reader_.joinable()) return;
  if (pipe(wakePipe_) != 0) throw std::runtime_error(fmt::format("{}: pipe: {}", name_, std::strerror(errno)));
  if (kind_ == PortSpec::Stdio) terminal_ = terminal::makeRaw(inputFd_);
  if (terminal_) fmt::print(stderr, "s3c2440-sim: keys go to {}; Ctrl-A x ends the run\n", name_);
  // Cleared before the thread starts, because an input already at its end may set it again at
  // once. It begins true, so a port that was not started reports no open input.
  inputEnded_ = false;
  reader_ = std::thread([this] { readLoop(); });
}

void HostPort::startEscapeOnly() {
  if (reader_.joinable() || kind_ != PortSpec::Stdio) return;
  if (pipe(wakePipe_) != 0) throw std::runtime_error(fmt::format("{}: pipe: {}", name_, std::strerror(errno)));
  terminal_ = terminal::makeRaw(inputFd_);
  if (!terminal_) return;
  fmt::print(stderr, "s3c2440-sim: Ctrl-A x ends the run (keys typed here go to no UART)\n");
  // Set before the reader starts, so that not even the first key reaches inbox_.
  keysDropped_ = true;
  inputEnded_ = false;
  reader_ = std::thread([this] { readLoop(); });
}

// The emulator holds the pty's far end open itself (see the constructor):
// while it waits, it lets go of it, so that the master sees a hang-up until
// a client opens the far end. The raw settings stay with the pty.
void HostPort::waitForClient() {
  if (kind_ != PortSpec::Pty) return;
  close(ptySlave_);
  fmt::print(stderr, "s3c2440-sim: {} waits for a client to open {}\n", name_, ptyPath_);
  for (;;) {
    pollfd fd{ptyMaster_, POLLIN, 0};
    // A timeout without POLLHUP counts as a client too, since one may connect and send nothing.
    // While the hang-up lasts poll returns at once, and the sleep below keeps this from spinning.
    if (poll(&fd, 1, 50) >= 0 && !(fd.revents & POLLHUP)) break;
    usleep(20'000);
  }
  ptySlave_ = open(ptyPath_.c_str(), O_RDWR | O_NOCTTY);
  if (ptySlave_ < 0)
    throw std::runtime_error(fmt::format("{}: cannot open the far end of a pseudo-terminal: {}", name_,
                                         std::strerror(errno)));
}

void HostPort::readLoop() {
  char buffer[256];
  for (;;) {
    std::size_t room;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      room_.wait(lock, [this] { return closing_ || inbox_.size() < kQueueBytes; });
      if (closing_) return;
      // With 4000 bytes queued at most 96 are read. This thread alone adds to inbox_, and received
      // adds no more than it is given, so the queue stays within kQueueBytes after the lock is
      // released.
      room = std::min(sizeof buffer, kQueueBytes - inbox_.size());
    }
    pollfd fds[2] = {{inputFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the input, so that a steady sender cannot hold up the destructor.
    if (fds[1].revents) return;  // the port is closing
    if (!fds[0].revents) continue;
    const ssize_t n = read(inputFd_, buffer, room);
    if (n > 0) {
      received(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;  // end of input (a pipe's or file's end, a terminal gone)
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inputEnded_ = true;
  }
  ready_.notify_all();
  if (arrived_) arrived_();
}

// escaped_ outlives the call: a Ctrl-A that ends one read still pairs with an x that begins the
// next. Input that is not a terminal passes unchanged, bytes 0x01 and 0x7F included.
void HostPort::received(const char* bytes, std::size_t n) {
  std::string kept;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = bytes[i];
    if (!terminal_) {
      kept += c;
    } else if (escaped_) {
      escaped_ = false;
      if (c == 'x' || c == 'X') {
        if (quit_) quit_();
      } else if (c == kEscape) {
        kept += c;
      }
    } else if (c == kEscape) {
      escaped_ = true;
    } else if (c == kDelete && deleteAsBackspace_) {
      kept += kBackspace;
    } else {
      kept += c;
    }
  }
  if (kept.empty() || keysDropped_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inbox_ += kept;
  }
  ready_.notify_all();
  // Called with mutex_ released, so the callback may call take without a deadlock.
  if (arrived_) arrived_();
}

std::string HostPort::take(std::size_t most) {
  std::string taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    taken = inbox_.substr(0, most);
    inbox_.erase(0, taken.size());
  }
  if (!taken.empty()) room_.notify_all();
  return taken;
}

int HostPort::takeOne(const std::function<bool()>& giveUp) {
  const HostWait waiting;
  std::unique_lock<std::mutex> lock(mutex_);
  // giveUp is asked with mutex_ held, so it must not call take or inputOpen on this port.
  while (!ready_.wait_for(lock, std::chrono::milliseconds(10), [this] { return !inbox_.empty() || inputEnded_; }))
    if (giveUp()) return -1;
  // Bytes queued before the input ended are handed out first; -1 comes once they are gone.
  if (inbox_.empty()) return -1;
  // Through unsigned char, byte 0xFF returns as 255 and stays distinct from -1.
  const auto byte = static_cast<unsigned char>(inbox_.front());
  inbox_.erase(0, 1);
  lock.unlock();
  room_.notify_all();
  return byte;
}

bool HostPort::inputOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !inputEnded_ || !inbox_.empty();
}

}  // namespace s3c2440
