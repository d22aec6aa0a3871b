/*
 * Carries output bytes to a stdio stream, either directly or in chunks handed to a writer thread,
 * and keeps the first error. In the background mode write() fills chunk_, and handOver() passes it
 * on after picking up an error the thread has met. While that thread has work it uses the stream,
 * so patch() and close() drain it before they touch file_.
 */
#include "io/output_file.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/host_wait.h"

namespace s3c2440 {

OutputFile::OutputFile(std::string what, std::string path, Writes writes)
    : what_(std::move(what)), path_(std::move(path)) {
  file_ = std::fopen(path_.c_str(), "wb");
  if (!file_)
    throw std::runtime_error(fmt::format("cannot open {} {}: {}", what_, path_, std::strerror(errno)));
  if (writes == Writes::InBackground) writer_ = std::make_unique<WriterThread>(file_);
}

OutputFile::OutputFile(std::string what, std::FILE* stream)
    : what_(std::move(what)), file_(stream), owned_(false) {}

// Throws nothing and reports no late error; a caller that must know calls close() first. The last
// chunk is pushed before the writer goes, and the stream is closed after it.
OutputFile::~OutputFile() {
  if (writer_ && !failed() && !chunk_.empty()) writer_->push(std::move(chunk_));
  writer_.reset();  // what it holds is written first
  if (file_ && owned_) std::fclose(file_);
}

// error_ is set before the handler runs, so a write or a second failure inside it is ignored.
void OutputFile::fail(int error) {
  if (failed()) return;
  error_ = path_.empty() ? fmt::format("cannot write {}: {}", what_, std::strerror(error))
                         : fmt::format("cannot write {} {}: {}", what_, path_, std::strerror(error));
  if (onFailure_) onFailure_();
}

void OutputFile::write(std::string_view bytes) {
  if (failed() || !file_ || bytes.empty()) return;
  if (writer_) {
    chunk_.append(bytes);
    if (chunk_.size() >= kChunk) handOver();
    return;
  }
  writeNow(bytes);
}

void OutputFile::writeNow(std::string_view bytes) {
  const HostWait mayBlock;  // a pipe or terminal may hold the write back
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) fail(errno);
}

void OutputFile::flush() {
  if (failed() || !file_) return;
  if (writer_) return handOver();
  const HostWait mayBlock;
  if (std::fflush(file_) != 0) fail(errno);
}

void OutputFile::handOver() {
  noteBackgroundFailure();
  if (failed() || chunk_.empty()) return;
  // The spare becomes the next chunk to fill; the reserve below covers one that is too small.
  writer_->push(std::exchange(chunk_, writer_->spare()));
  if (chunk_.capacity() < kChunk) chunk_.reserve(kChunk);
}

void OutputFile::noteBackgroundFailure() {
  if (const int error = writer_->error(); error != 0) fail(error);
}

bool OutputFile::patch(long offset, std::string_view bytes) {
  if (failed() || !file_) return false;
  flush();
  if (writer_) {
    writer_->drain();  // the file is this thread's again
    noteBackgroundFailure();
  }
  if (failed()) return false;
  const long end = std::ftell(file_);
  if (end < 0 || std::fseek(file_, offset, SEEK_SET) != 0) {
    std::clearerr(file_);
    return false;
  }
  // Goes past chunk_, which flush() has emptied: appended there, the bytes would not land at
  // offset.
  writeNow(bytes);
  if (std::fseek(file_, end, SEEK_SET) != 0) fail(errno);
  return !failed();
}

void OutputFile::close() {
  if (file_ && writer_) {
    handOver();
    writer_->drain();
    noteBackgroundFailure();
    writer_.reset();
  }
  if (file_) {
    // file_ is cleared first, so later writes are dropped and a second close() does not close the
    // stream again.
    std::FILE* file = file_;
    file_ = nullptr;
    if (!failed() && std::fflush(file) != 0) fail(errno);
    if (owned_ && std::fclose(file) != 0) fail(errno);
  }
  if (failed()) throw std::runtime_error(error_);
}

}  // namespace s3c2440
