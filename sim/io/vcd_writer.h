// Value-change dump (IEEE 1364 VCD) of a few board signals, for GTKWave,
// sigrok and other waveform viewers, written while the board runs: the
// header as soon as the initial values are known, then the changes, flushed
// every 100 ms of board time, so a run that ends by a signal leaves a valid
// file, and one that crashes a file valid up to a recent flush (the file's
// writing thread may not have written the last ones).
//
// Sources report changes in nearly, not strictly, increasing time order (a
// model may report a change a block after its instant), so changes wait
// kReorderWindow of board time and are written sorted by time (stably:
// changes at one instant keep the order they were reported in). A change
// earlier than the last instant already written is written at that instant.
//
// A busy signal (the core's mode in a loop of mode switches) makes tens of
// millions of changes a second, so a change costs a few nanoseconds: it is
// put in its place from the back of a ring of small records, where nearly
// every change belongs, and the ring is written out in bulk, by hand-made
// formatting, once it has grown by kBatch records.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/virtual_time.h"
#include "io/output_file.h"

namespace s3c2440 {

class VcdWriter {
 public:
  static constexpr Time kReorderWindow = kMillisecond;
  static constexpr Time kFlushInterval = 100 * kMillisecond;
  static constexpr std::size_t kBatch = 4096;  // changes queued between writes

  // Opens (creates or truncates) `path` at once, so a bad path is refused
  // before a long run; throws std::runtime_error with the path and the
  // system's reason.
  explicit VcdWriter(std::string path);
  // Closes the dump at the last change reported, if close() was not called.
  ~VcdWriter();
  VcdWriter(const VcdWriter&) = delete;
  VcdWriter& operator=(const VcdWriter&) = delete;

  // A write failed (see OutputFile): the command line stops the run.
  void setFailureHandler(std::function<void()> handler) { file_.setFailureHandler(std::move(handler)); }

  // A signal of `width` bits (1-64), named without white space; only before
  // start(). Its value is unknown (x) until its first change.
  int addSignal(std::string name, int width);
  // `signal` takes `value` at `when`; a value wider than the signal is
  // refused. Changes at time 0 before start() are the initial values.
  void change(int signal, Time when, std::uint64_t value);
  // Board time has reached `now`: what waits longer than the reorder window
  // is written, and the file flushed when the interval is up. Called
  // periodically, so a quiet signal does not hold back the file.
  void advance(Time now);
  // Writes the header and the initial values; the first change after time
  // 0, or close(), calls it if nobody did.
  void start();
  // Writes what is still waiting and ends the dump at `end` (or at the last
  // change, if later); throws std::runtime_error if any write failed.
  void close(Time end);

 private:
  struct Signal {
    std::string name;
    int width;
    std::string id;
    std::uint64_t largest;  // the largest value the width holds
    // The identifier as a change writes it: its characters (at most four
    // for the signals a dump can hold) and the newline, copied as one word.
    std::array<char, 8> idLine{};
    std::size_t idLineLength = 0;
    std::optional<std::uint64_t> written;  // value last written
    // The latest report, so that a report of the value the signal already
    // has is dropped before it costs a place in the queue (none yet: at
    // the end of time, which no report is later than).
    Time reportedAt = kNever;
    std::uint64_t reportedValue = 0;
  };
  struct Change {
    Time time;
    std::uint64_t value;
    int signal;
  };
  std::string valueText(const Signal& s, std::uint64_t value) const;
  void append(std::string_view text);
  char* room(std::size_t bytes);
  char* appendTime(char* out, Time t);
  void insertLate(const Change& c);
  void grow();
  void emitUpTo(Time horizon);
  void flushIfDue(Time now);
  void flush(Time now);

  std::string path_;
  OutputFile file_;
  bool started_ = false, closed_ = false;
  std::vector<Signal> signals_;
  // Reported, not yet written, in time order: a ring of a power of two
  // records, from the running index head_ up to tail_.
  std::vector<Change> ring_ = std::vector<Change>(2 * kBatch);
  std::size_t ringMask_ = ring_.size() - 1;
  std::size_t head_ = 0, tail_ = 0;
  Change& at(std::size_t i) { return ring_[i & ringMask_]; }
  std::size_t waiting() const { return tail_ - head_; }
  std::size_t emitAt_ = kBatch;  // queue length at which the old enough changes are written
  Time latest_ = 0;              // latest change reported
  Time stamp_ = 0;               // last instant written
  Time stampHigh_ = 0;           // its digits before the last eight, as text:
  std::array<char, 24> stampHighText_{};
  std::size_t stampHighLength_ = 0;
  Time flushedAt_ = 0;
  // Written at the next flush, so the file ends on a whole line; a plain
  // buffer, as a change is formatted into it in place.
  std::unique_ptr<char[]> text_;
  std::size_t used_ = 0;
};

}  // namespace s3c2440
