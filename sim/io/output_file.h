// A file the emulator writes while the board runs: a trace, a waveform dump,
// the console on standard output. Every write is checked. The first failure
// is kept with the system's reason, later writes are dropped (the file is
// already incomplete), and the failure handler runs once, so the command line
// can end the run at once instead of running on into a file that loses
// everything.
//
// A large dump (a VCD, a trace) hands its bytes to a thread of its own
// (io/writer_thread.h) in chunks: the writes cost the run only the copy
// into the chunk, and a failure is reported at the next write or flush
// after the thread met it.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "io/writer_thread.h"

namespace s3c2440 {

class OutputFile {
 public:
  enum class Writes { InLine, InBackground };

  // Creates or truncates `path`; throws std::runtime_error naming `what`
  // (e.g. "VCD file"), the path and the reason.
  OutputFile(std::string what, std::string path, Writes writes = Writes::InLine);
  // Writes to a stream the caller owns (standard output); close() flushes it.
  OutputFile(std::string what, std::FILE* stream);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  void setFailureHandler(std::function<void()> handler) { onFailure_ = std::move(handler); }

  void write(std::string_view bytes);
  void put(char byte) { write(std::string_view(&byte, 1)); }
  // To the system (in the background: to the writing thread).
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
  static constexpr std::size_t kChunk = 256 * 1024;

  void fail(int error);
  void writeNow(std::string_view bytes);
  void handOver();  // the chunk to the writing thread
  void noteBackgroundFailure();

  std::string what_, path_;
  std::FILE* file_ = nullptr;
  bool owned_ = true;
  std::unique_ptr<WriterThread> writer_;  // in the background only
  std::string chunk_;
  std::string error_;
  std::function<void()> onFailure_;
};

}  // namespace s3c2440
