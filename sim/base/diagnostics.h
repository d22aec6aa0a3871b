// Messages about what the guest did that the board would not like, or that a
// model does not implement. They go to standard error with the board time.
//
// A guest can repeat a fault millions of times a second, so diagnostics keep
// counts, not copies: a message is printed when it first appears (or again
// after a quiet second); identical ones after it are counted and summed up
// in one line ("... repeated 240,000 times in 1.000 s of board time") when
// another message takes over, every second of board time (or million
// repeats) while they go on, and at flush(). Memory is bounded: a short recent history and a table of
// distinct messages with their counts, the least recently seen dropped once
// the table is full.
//
// Output is bounded too. Messages of one kind (the same text but for its
// numbers: a fault walking down an unset stack, an undefined instruction at
// every address of SDRAM, a watchdog reset every few seconds for days) are
// printed for their first kKindLines lines; after that the kind prints a line
// only when its reports double, and flush() says how many lines it held
// back. A guest costs at most some forty lines per kind, plus one per doubling.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/scheduler.h"

namespace s3c2440 {

enum class Severity { Info, GuestError, Unimplemented };

struct Diagnostic {
  Time time;
  Severity severity;
  std::string source;  // the model, e.g. "uart0", "rtc", "cpu"
  std::string text;
};

class Diagnostics {
 public:
  static constexpr std::size_t kHistory = 256;          // recent reports kept whole
  static constexpr std::size_t kDistinct = 4096;        // distinct messages counted
  static constexpr Time kSummaryInterval = kSecond;     // of board time
  static constexpr std::uint64_t kSummaryRepeats = 1'000'000;  // or this many repeats, whichever comes first
  static constexpr std::uint64_t kKindLines = 32;       // printed in full per kind of message

  explicit Diagnostics(const Scheduler& scheduler) : scheduler_(scheduler) {}
  ~Diagnostics() { flush(); }
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  void report(Severity severity, std::string_view source, std::string text);
  void guestError(std::string_view source, std::string text) {
    report(Severity::GuestError, source, std::move(text));
  }
  void unimplemented(std::string_view source, std::string text) {
    report(Severity::Unimplemented, source, std::move(text));
  }
  void info(std::string_view source, std::string text) {
    report(Severity::Info, source, std::move(text));
  }
  // Prints the summary of every repetition not yet summed up (end of a run).
  void flush();

  // The most recent reports, oldest first, at most kHistory.
  const std::deque<Diagnostic>& all() const { return history_; }
  // Whether a message holding `fragment` was reported (among the distinct messages kept).
  bool contains(std::string_view fragment) const;
  // How many reports held `fragment`, repeats included (among the distinct messages kept).
  std::uint64_t count(std::string_view fragment) const;
  std::uint64_t total() const { return total_; }  // every report since construction

  void setEcho(bool echo) { echo_ = echo; }  // print (default on)
  void setOutput(std::FILE* out) { out_ = out; }  // where to print (default standard error)
  // Called once, at the first line that cannot be written (the run ends then).
  void setFailureHandler(std::function<void()> handler) { onFailure_ = std::move(handler); }

 private:
  struct Kind {
    std::string pattern;  // source and text with every number as '#'
    std::uint64_t reports = 0, lines = 0;
    std::uint64_t heldBack = 0;    // lines not printed since the kind last printed one
    std::uint64_t nextReport = 0;  // the count of reports at which it prints again
  };
  struct Entry;
  using Recency = std::list<Entry*>;  // least recently seen first
  struct Entry {
    Kind* kind = nullptr;
    Severity severity;
    std::string source, text;
    std::uint64_t count = 0;    // reports in all
    std::uint64_t pending = 0;  // repeats not yet summed up
    Time pendingSince = 0, lastSeen = 0;
    const std::string* key = nullptr;  // its key in messages_
    Recency::iterator recency{};
  };
  void print(Time time, const Entry& entry, std::string_view suffix = {});
  void summarize(Entry& entry);
  void summarizeAll();
  void dropLeastRecent();
  Kind& kindOf(Severity severity, std::string_view source, std::string_view text);
  void noteKindReport(Time time, Entry& entry);
  void write(const std::string& line);

  const Scheduler& scheduler_;
  std::deque<Diagnostic> history_;
  std::unordered_map<std::string, Entry> messages_;  // key: severity, source and text
  Recency recency_;  // every entry of messages_: the one to drop is at the front, found at once
  std::unordered_map<std::string, Kind> kinds_;       // at most kDistinct; then the rest share one
  Kind otherKinds_{"(other messages)"};
  Entry* last_ = nullptr;  // the entry of the latest report
  std::uint64_t total_ = 0;
  Time nextSweep_ = kSummaryInterval;
  bool echo_ = true;
  std::FILE* out_ = stderr;
  bool writeFailed_ = false;
  std::function<void()> onFailure_;
};

}  // namespace s3c2440
