/*
 * Takes each report through three stages: it goes into the recent history, is matched to an entry
 * for its exact message, and is either printed or counted as a repeat. Entries whose texts differ
 * only in numbers share a Kind, which caps the lines printed. Summaries pass through the same cap
 * as first appearances. No timer runs here: overdue summaries come out when a later report arrives
 * or at flush(). Entries, their map keys and the recency list point at one another, so they must
 * be added and removed together.
 */
#include "base/diagnostics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace s3c2440 {

namespace {

// 240000 -> "240,000"
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three; without the test on i, 240000
    // would begin with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

// Indexed by the value of Severity, so the order must follow that enum.
constexpr const char* kLabel[] = {"", "guest error: ", "not modelled: "};

// "data abort at 0x3ffffff0 (xmain+0x1c)" -> "data abort at # (xmain+#)"
std::string numbersMasked(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    // The prefix counts only with a hex digit after it; otherwise the 0 is masked alone and the x
    // is kept.
    const bool hex = text.compare(i, 2, "0x") == 0 && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 2]));
    if (hex || std::isdigit(static_cast<unsigned char>(text[i]))) {
      // After the first digit, hex letters, commas and points are taken too, even in a decimal
      // number, so "240,000" and "1.000" each become a single #.
      i += hex ? 2 : 0;
      while (i < text.size() && (std::isxdigit(static_cast<unsigned char>(text[i])) || text[i] == ',' || text[i] == '.')) ++i;
      out += '#';
    } else {
      out += text[i++];
    }
  }
  return out;
}

void Diagnostics::print(Time time, const Entry& e, std::string_view suffix) {
  if (!echo_) return;
  // With echo off nothing reaches this point, so neither lines nor held-back counts grow.
  if (e.kind->lines >= kKindLines) {
    ++e.kind->heldBack;
    return;
  }
  ++e.kind->lines;
  write(fmt::format("[{:.9f} s] {}: {}{}{}\n", toSeconds(time), e.source, kLabel[static_cast<int>(e.severity)],
                         e.text, suffix));
}

void Diagnostics::summarize(Entry& e) {
  if (e.pending == 0) return;
  // Stamped with the last repeat's time, not the present one. The count must be printed before it
  // is cleared.
  print(e.lastSeen, e,
        fmt::format(" ... repeated {} time{} in {:.3f} s of board time", grouped(e.pending), e.pending == 1 ? "" : "s",
                    toSeconds(e.lastSeen - e.pendingSince)));
  e.pending = 0;
}

void Diagnostics::report(Severity severity, std::string_view source, std::string text) {
  const Time now = scheduler_.now();
  ++total_;
  if (history_.size() < kHistory) {
    // The text is copied here because the original may still be moved into a new entry below.
    history_.push_back({now, severity, std::string(source), text});
  } else {  // the oldest report's strings take the new one: their buffers are reused
    Diagnostic reused = std::move(history_.front());
    history_.pop_front();
    reused.time = now;
    reused.severity = severity;
    reused.source.assign(source);
    reused.text.assign(text);
    history_.push_back(std::move(reused));
  }

  // A guest in a loop repeats the latest message: found without a look-up.
  Entry* latest = last_ && last_->severity == severity && last_->source == source && last_->text == text ? last_
                                                                                                          : nullptr;
  if (!latest) {
    // The separators keep source and text apart, so that different pairs do not run together into
    // one key.
    std::string key = fmt::format("{}\x1f{}\x1f{}", static_cast<int>(severity), source, text);
    auto it = messages_.find(key);
    if (it == messages_.end()) {
      // Room is made before the insertion, which keeps the table at kDistinct entries at most.
      if (messages_.size() >= kDistinct) dropLeastRecent();
      Kind& kind = kindOf(severity, source, text);
      it = messages_.emplace(std::move(key), Entry{&kind, severity, std::string(source), std::move(text)}).first;
      // Pointers to a key and its entry stay valid when an unordered_map rehashes; only erasing
      // the element ends them.
      it->second.key = &it->first;
      it->second.recency = recency_.insert(recency_.end(), &it->second);
    }
    latest = &it->second;
  }
  // Splicing moves the list node itself, so the iterator stored in the entry remains valid and
  // nothing is allocated.
  if (latest->recency != std::prev(recency_.end())) recency_.splice(recency_.end(), recency_, latest->recency);
  Entry& e = *latest;
  if (now >= nextSweep_) {  // repetitions still going on are summed up once a second
    summarizeAll();
    nextSweep_ = now + kSummaryInterval;
  }
  if (e.pending > 0 && now - e.lastSeen >= kSummaryInterval) summarize(e);  // it had ended
  // Seen at 0.2, 0.5 and 0.9 s, a message is printed once and has two repeats pending. At 2.0 s
  // the sweep sums them up as 2 times in 0.400 s, and the gap of 1.1 s has the message printed
  // afresh.
  if (e.count > 0 && now - e.lastSeen < kSummaryInterval) {
    if (e.pending++ == 0) e.pendingSince = now;
    if (e.pending == kSummaryRepeats) summarize(e);  // board time may stand still while a guest loops
  } else {
    // A message of its own ends the repetition before it. (Two messages that
    // take turns are both repeats, so they do not summarise each other.)
    if (last_ && last_ != &e) summarize(*last_);
    print(now, e);
  }
  ++e.count;
  e.lastSeen = now;
  last_ = &e;
  noteKindReport(now, e);
}

Diagnostics::Kind& Diagnostics::kindOf(Severity severity, std::string_view source, std::string_view text) {
  std::string pattern = fmt::format("{}: {}{}", source, kLabel[static_cast<int>(severity)], numbersMasked(text));
  if (auto it = kinds_.find(pattern); it != kinds_.end()) return it->second;
  // Once the table is full, new patterns share one Kind and thus one allowance of lines. Kinds are
  // not erased, so the pointers that entries hold stay good.
  if (kinds_.size() >= kDistinct) return otherKinds_;
  auto& kind = kinds_[pattern];
  kind.pattern = std::move(pattern);
  return kind;
}

// A kind past its lines prints again each time its reports double.
void Diagnostics::noteKindReport(Time time, Entry& e) {
  Kind& k = *e.kind;
  ++k.reports;
  if (k.lines < kKindLines || !echo_) return;
  // Set when the last allowed line has been printed: if that was report 32, the next line comes at
  // report 64, then at 128. Repeats count as reports too, though they print no line.
  if (k.nextReport == 0) k.nextReport = 2 * k.reports;
  if (k.reports < k.nextReport) return;
  write(fmt::format("[{:.9f} s] {}: {}{} ... and {} more lines like it held back ({} reports of this kind; "
                         "the next line at {})\n",
                         toSeconds(time), e.source, kLabel[static_cast<int>(e.severity)], e.text, grouped(k.heldBack),
                         grouped(k.reports), grouped(2 * k.reports)));
  k.heldBack = 0;
  k.nextReport = 2 * k.reports;
}

// In the order the repetitions began, so that two runs print the same.
void Diagnostics::summarizeAll() {
  std::vector<Entry*> repeating;
  // The map's own order is unspecified, hence the collecting and sorting.
  for (auto& [k, entry] : messages_)
    if (entry.pending > 0) repeating.push_back(&entry);
  std::sort(repeating.begin(), repeating.end(), [](auto* a, auto* b) { return a->pendingSince < b->pendingSince; });
  for (Entry* e : repeating) summarize(*e);
}

void Diagnostics::write(const std::string& line) {
  // The flag limits the handler to one call; later lines are still attempted.
  if (std::fputs(line.c_str(), out_) == EOF && !writeFailed_) {
    writeFailed_ = true;
    if (onFailure_) onFailure_();
  }
}

// The destructor calls this too, so with echo on the output must still be open then. A second call
// repeats nothing, since the counts are cleared.
void Diagnostics::flush() {
  // Must come first: a summary may itself be held back and add to the counts gathered next.
  summarizeAll();
  std::vector<Kind*> holding;
  for (auto& [pattern, kind] : kinds_)
    if (kind.heldBack > 0) holding.push_back(&kind);
  if (otherKinds_.heldBack > 0) holding.push_back(&otherKinds_);
  std::sort(holding.begin(), holding.end(), [](auto* a, auto* b) { return a->pattern < b->pattern; });
  for (Kind* k : holding) {
    if (echo_)
      write(fmt::format("[{:.9f} s] {} ... {} more lines of this kind held back ({} reports in all)\n",
                             toSeconds(scheduler_.now()), k->pattern, grouped(k->heldBack), grouped(k->reports)));
    k->heldBack = 0;
  }
  if (echo_) std::fflush(out_);
}

void Diagnostics::dropLeastRecent() {
  Entry* oldest = recency_.front();
  // Pending repeats are summed up before the entry goes, or their count would be lost.
  summarize(*oldest);
  if (last_ == oldest) last_ = nullptr;
  recency_.pop_front();
  // Copied because the original key is destroyed by the erase that uses it.
  const std::string key = *oldest->key;
  messages_.erase(key);
}

bool Diagnostics::contains(std::string_view fragment) const {
  // Searches the text alone, not the source; an empty fragment matches any message kept.
  return std::any_of(messages_.begin(), messages_.end(),
                     [&](auto& m) { return m.second.text.find(fragment) != std::string::npos; });
}

std::uint64_t Diagnostics::count(std::string_view fragment) const {
  std::uint64_t n = 0;
  for (const auto& [k, e] : messages_)
    if (e.text.find(fragment) != std::string::npos) n += e.count;
  return n;
}

}  // namespace s3c2440
