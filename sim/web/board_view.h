// The board as the page sees it, on the run loop's thread: what it listens
// to (the pins, the IRQ line, UART0's output), the frames it makes of them
// at board-time instants, and the page's input that it applies to the board
// (keys, buttons, pins to watch).
//
// A frame holds the whole visible state (the LED nibble GPF4-GPF7 as the
// board drives it, the buttons' pins and the pins the page watches, the
// buzzer on GPB1 with its measured frequency, the RTC's time registers,
// board time, speed, clocks, each UART's baud, the core's mode) and what
// happened since the previous frame: UART0's bytes and each traced
// signal's level changes with their board times. A signal that changes
// more than kChangesPerFrame times between two frames (the buzzer's tone)
// sends its first changes and the count of the others, so a frame stays
// small however fast the board runs.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/board.h"
#include "io/buzzer_monitor.h"
#include "io/serial_feed.h"
#include "web/page_input.h"

namespace s3c2440::web {

struct FrameStatus {
  bool paused = false;
  bool paced = false;   // board time follows the wall clock
  double speed = 0;     // board seconds per wall second since the previous frame
};

class BoardView {
 public:
  static constexpr std::size_t kChangesPerFrame = 256;
  static constexpr std::size_t kWatchedPins = 8;
  static constexpr std::size_t kConsoleHistory = 64 << 10;  // UART0's last bytes, for a page that connects
  static constexpr std::size_t kConsolePerFrame = 16 << 10;

  // `uart0` is the serial line into UART0, where keys go.
  BoardView(Board& board, SerialFeed& uart0, BuzzerMonitor& buzzer);
  BoardView(const BoardView&) = delete;
  BoardView& operator=(const BoardView&) = delete;

  // Keys, buttons and pins to watch, at board time now.
  void apply(const PageCommand& command);
  // The state now and what happened since the previous frame.
  std::string frame(const FrameStatus& status);
  // Any thread: what a page starts from, UART0's recent bytes.
  std::string greeting() const;

 private:
  struct Signal {
    std::string name;
    char port = 0;  // 0: the IRQ line
    int pin = 0;
    bool level = true;
    std::vector<std::pair<Time, bool>> changes;  // since the previous frame
    std::uint64_t more = 0;                      // changes past kChangesPerFrame
  };
  void addSignal(std::string name, char port, int pin);
  void changed(Signal& s, Time t, bool level);
  static int pinIndex(char port, int pin) { return (port - 'A') * 32 + pin; }
  void sent(std::uint8_t byte);

  Board& board_;
  SerialFeed& uart0_;
  BuzzerMonitor& buzzer_;
  std::vector<Signal> signals_;
  std::vector<int> signalAt_;  // pin index -> signal, or -1
  std::size_t irq_ = 0;        // the IRQ line's signal, the last of the board's own; watched pins follow
  std::size_t watched_ = 0;
  Time lastFrame_ = 0;
  std::uint64_t keysDropped_ = 0;

  mutable std::mutex consoleMutex_;
  std::string console_;            // the last kConsoleHistory bytes UART0 sent
  std::uint64_t consoleEnd_ = 0;   // bytes UART0 sent in all
  std::uint64_t consoleFramed_ = 0;  // of those, the ones frames have carried
};

}  // namespace s3c2440::web
