#include "io/wav_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace s3c2440 {

namespace {

constexpr std::size_t kHeaderBytes = 44;
constexpr std::size_t kBufferSamples = 4096;
// The largest data chunk whose RIFF size still fits 32 bits.
constexpr std::uint64_t kMaxSamples = (0xFFFFFFFFull - (kHeaderBytes - 8)) / 2;
// y[n] = R * (y[n-1] + x[n] - x[n-1]): a high-pass at about fs (1 - R) / 2 pi = 35 Hz,
// below any tone a buzzer makes; a steady level fades out within about 20 ms.
constexpr double kPole = 0.995;
// Input swings between -1 and +1, so the filter's output stays within +-2.
constexpr double kScale = 16000.0;

Time sampleBoundary(std::uint64_t n) {
  return static_cast<Time>(static_cast<unsigned __int128>(n) * kSecond / WavWriter::kSampleRate);
}

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// The canonical 44-byte header for `samples` samples.
std::string header(std::uint64_t samples) {
  const std::uint32_t data = static_cast<std::uint32_t>(samples * 2);
  std::string h = "RIFF";
  put32(h, data + kHeaderBytes - 8);
  h += "WAVEfmt ";
  put32(h, 16);
  put16(h, 1);  // PCM
  put16(h, 1);  // mono
  put32(h, WavWriter::kSampleRate);
  put32(h, WavWriter::kSampleRate * 2);  // bytes per second
  put16(h, 2);                           // bytes per frame
  put16(h, 16);                          // bits per sample
  h += "data";
  put32(h, data);
  return h;
}

}  // namespace

// Until the sizes can be written, the header says "as long as the file is",
// which readers take for a stream (the file may be a pipe, which cannot seek).
WavWriter::WavWriter(std::string path, bool level)
    : path_(path), file_("WAV file", std::move(path)), level_(level), sampleEnd_(sampleBoundary(1)) {
  input_ = level ? 1.0 : -1.0;  // the pin has been at this level for ever: silence
  buffer_.reserve(kBufferSamples);
  std::string h = header(0);
  h.replace(4, 4, "\xFF\xFF\xFF\xFF");
  h.replace(40, 4, "\xFF\xFF\xFF\xFF");
  file_.write(h);
  file_.flush();
}

WavWriter::~WavWriter() {
  if (closed_) return;
  try {
    close(at_);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());  // a destructor must not throw; say what was lost
  }
}

void WavWriter::level(Time when, bool level) {
  if (closed_) return;
  gather(std::max(when, at_));
  level_ = level;
}

// Gathers the pin's level up to `t`, finishing every sample that ends by then.
void WavWriter::gather(Time t) {
  while (t >= sampleEnd_ && !full_) {
    // A pin that has stayed put long enough for the filter to settle: whole
    // samples of silence at once.
    const double steady = level_ ? 1.0 : -1.0;
    if (input_ == steady && std::abs(output_) * kScale < 0.5 && highInSample_ == 0 &&
        at_ == sampleBoundary(samples_)) {
      const std::uint64_t whole = timeToCycles(t, kSampleRate) - samples_;
      const std::uint64_t n = std::min(whole, kMaxSamples - samples_);
      if (n > 0) {
        output_ = 0;
        silence(n);
        at_ = sampleBoundary(samples_);
        sampleEnd_ = sampleBoundary(samples_ + 1);
        continue;
      }
    }
    if (level_) highInSample_ += sampleEnd_ - at_;
    const Time start = sampleBoundary(samples_);
    at_ = sampleEnd_;
    emit(static_cast<double>(highInSample_) / static_cast<double>(sampleEnd_ - start));
    highInSample_ = 0;
    sampleEnd_ = sampleBoundary(samples_ + 1);
  }
  if (full_) return;
  if (level_) highInSample_ += t - at_;
  at_ = t;
}

void WavWriter::emit(double share) {
  if (samples_ == kMaxSamples) {
    full_ = true;
    std::fputs(fmt::format("s3c2440-sim: WAV file {} is full at {:.0f} s of sound (the format holds no more); "
                           "the rest of the run is not in it\n",
                           path_, static_cast<double>(samples_) / kSampleRate)
                   .c_str(),
               stderr);
    return;
  }
  const double x = 2 * share - 1;
  output_ = kPole * (output_ + x - input_);
  input_ = x;
  buffer_.push_back(static_cast<std::int16_t>(std::lround(std::clamp(output_ * kScale, -32767.0, 32767.0))));
  ++samples_;
  if (buffer_.size() == kBufferSamples) writeBuffered();
}

void WavWriter::silence(std::uint64_t n) {
  while (n > 0) {
    const std::size_t room = kBufferSamples - buffer_.size();
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, room));
    buffer_.insert(buffer_.end(), take, 0);
    samples_ += take;
    n -= take;
    if (buffer_.size() == kBufferSamples) writeBuffered();
  }
}

void WavWriter::writeBuffered() {
  std::string bytes;
  bytes.reserve(buffer_.size() * 2);
  for (std::int16_t s : buffer_) put16(bytes, static_cast<std::uint16_t>(s));
  buffer_.clear();
  file_.write(bytes);
  if (samples_ - samplesAtHeader_ >= kSampleRate) updateHeader();
}

void WavWriter::updateHeader() {
  samplesAtHeader_ = samples_;
  file_.patch(0, header(samples_));
  file_.flush();
}

void WavWriter::close(Time end) {
  if (closed_) return;
  gather(std::max(end, at_));
  closed_ = true;
  writeBuffered();
  updateHeader();
  file_.close();
}

}  // namespace s3c2440
