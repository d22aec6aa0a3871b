// A pin as sound: a WAV file (44.1 kHz, mono, 16-bit PCM) written while the
// board runs, so the buzzer on GPB1 can be heard. Each sample is the share
// of its 1/44100 s the pin spent high (a box filter, so a tone keeps its
// pitch between samples), through a DC-blocking high-pass like the
// coupling of a speaker: a pin that stays high or low, whatever its level,
// is silence.
//
// Memory stays bounded: samples go to the file every 4096, and the header's
// sizes are brought up to date every second of sound, so a run that ends by
// a signal or a crash leaves a playable file up to the last update. The
// format holds at most 4 GiB of samples (about 13.5 hours); past that the
// file ends and a message says so.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/virtual_time.h"
#include "io/output_file.h"

namespace s3c2440 {

class WavWriter {
 public:
  static constexpr std::uint32_t kSampleRate = 44100;

  // Opens (creates or truncates) `path` and writes the header; throws
  // std::runtime_error naming the path and the reason. The pin starts at
  // `level`, at time 0.
  WavWriter(std::string path, bool level);
  ~WavWriter();  // closes at the last change, if close() was not called
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  void setFailureHandler(std::function<void()> handler) { file_.setFailureHandler(std::move(handler)); }

  // The pin is at `level` from `when` on; a time before the last one is
  // taken as the last one.
  void level(Time when, bool level);
  // Board time has reached `now` with the pin as it was: the sound so far
  // goes to the file (called periodically, so silence is written too).
  void advance(Time now) {
    if (!closed_) gather(std::max(now, at_));
  }
  // Ends the sound at `end`; throws std::runtime_error if a write failed.
  void close(Time end);

  std::uint64_t samples() const { return samples_; }

 private:
  void gather(Time t);
  void emit(double share);
  void silence(std::uint64_t samples);
  void writeBuffered();
  void updateHeader();

  std::string path_;
  OutputFile file_;
  bool closed_ = false, full_ = false;
  bool level_;
  Time at_ = 0;                   // the pin's level is known up to here
  Time sampleEnd_;                // end of the sample being gathered
  Time highInSample_ = 0;         // picoseconds high within it
  std::uint64_t samples_ = 0;     // samples finished
  double input_ = 0, output_ = 0;  // the high-pass filter's last input and output
  std::vector<std::int16_t> buffer_;
  std::uint64_t samplesAtHeader_ = 0;
};

}  // namespace s3c2440
