// A file the emulator writes while the board runs: a trace, a waveform dump,
// the console on standard output. Every write is checked. The first failure
// is kept with the system's reason, later writes are dropped (the file is
// already incomplete), and the failure handler runs once, so the command line
// can end the run at once instead of running on into a file that loses
// everything.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace s3c2440 {

class OutputFile {
 public:
  // Creates or truncates `path`; throws std::runtime_error naming `what`
  // (e.g. "VCD file"), the path and the reason.
  OutputFile(std::string what, std::string path);
  // Writes to a stream the caller owns (standard output); close() flushes it.
  OutputFile(std::string what, std::FILE* stream);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void setFailureHandler(std::function<void()> handler) { onFailure_ = std::move(handler); }

  void write(std::string_view bytes);
  void put(char byte) { write(std::string_view(&byte, 1)); }
  void flush();
  // Rewrites bytes already written at `offset`, then goes back to the end
  // (a header that holds sizes). False, with no failure, where the file
  // cannot seek (a pipe): the caller's header then stays as first written.
  bool patch(long offset, std::string_view bytes);
  // Flushes and closes (a borrowed stream is only flushed); throws
  // std::runtime_error with the first failure, if any.
  void close();

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }  // "cannot write VCD file x.vcd: No space left on device"

 private:
  void fail(int error);

  std::string what_, path_;
  std::FILE* file_ = nullptr;
  bool owned_ = true;
  std::string error_;
  std::function<void()> onFailure_;
};

}  // namespace s3c2440
