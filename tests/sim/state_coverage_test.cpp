// Every piece of a model's state is in its declaration (state(StateIo&)):
// a board driven through every register the models declare, restored at a
// point into a new board, goes on exactly as the original, step by step,
// in every register, event, interrupt line, UART frame on the wire, pin and
// diagnostic. A member a model adds without declaring it makes the two
// boards part.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <random>
#include <variant>
#include <vector>

#include "core/board.h"

namespace s3c2440 {
namespace {

// Builds a random sequence of steps from a board's own list of devices and registers, plays the
// first half on one board, copies that board's saved state into a second, then plays the second
// half on both. After each shared step the two boards' views are compared, and the first
// difference ends that seed's run. Steps name devices and registers by index, so both boards must
// list them in the same order. Output is compared from a mark taken on each board after the
// restore, since only the original's recorders saw the first half.
struct Write {
  std::size_t device, reg;
  std::uint32_t value;
};
struct Read {
  std::size_t device, reg;
};
struct Receive {
  int channel;
  std::uint8_t byte;
};
struct Input {
  char port;
  int pin;
  bool level;
};
struct Advance {
  Time duration;
};
using Step = std::variant<Write, Read, Receive, Input, Advance>;

// Register writes pick from values that set few bits as well as any bits:
// enables, modes and small dividers come up often, not once in 2^32.
std::vector<Step> workload(const Board& board, std::uint32_t seed, int length) {
  std::mt19937 random(seed);
  // Gives 0 to n - 1. n must be at least 1: the subtraction is unsigned, so 0 would wrap to the
  // largest index. Each device in the list therefore needs a register.
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  std::vector<Step> steps;
  while (static_cast<int>(steps.size()) < length) {
    const std::size_t device = pick(board.devices().size());
    const std::size_t reg = pick(board.devices()[device]->registers().size());
    // Of eight equal chances, three are writes, one each a read, a received byte and a pin input,
    // and the last two let time pass.
    switch (pick(8)) {
      case 0: case 1: case 2: {
        std::uint32_t value = static_cast<std::uint32_t>(random());
        // For half the writes, a bit survives only if set in three random words, a chance of 1 in
        // 8, so about two of the low 16 bits stay set.
        if (pick(2)) value &= static_cast<std::uint32_t>(random()) & static_cast<std::uint32_t>(random()) & 0xFFFF;
        steps.push_back(Write{device, reg, value});
        break;
      }
      case 3: steps.push_back(Read{device, reg}); break;
      case 4: steps.push_back(Receive{static_cast<int>(pick(Uart::kChannels)), static_cast<std::uint8_t>(random())}); break;
      case 5: {
        // Each port letter goes with its number of pins: 'B' with 11 gives pins 0 to 10.
        constexpr std::pair<char, int> kPorts[] = {{'B', 11}, {'C', 16}, {'D', 16}, {'E', 16},
                                                    {'F', 8},  {'G', 16}, {'H', 11}, {'J', 13}};
        const auto [port, pins] = kPorts[pick(std::size(kPorts))];
        steps.push_back(Input{port, static_cast<int>(pick(pins)), pick(2) == 1});
        break;
      }
      default: steps.push_back(Advance{static_cast<Time>(pick(20'000)) * kMicrosecond}); break;
    }
  }
  return steps;
}

// A board with recorders on everything that leaves it.
struct Observed {
  Observed() {
    board.diagnostics().setEcho(false);
    for (int n = 0; n < Uart::kChannels; ++n) wires[n] = std::make_unique<WireRecorder>(board.uart(n));
  }
  void apply(const Step& step) {
    std::visit(
        [&](const auto& s) {
          using T = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<T, Write>) {
            Peripheral& d = *board.devices()[s.device];
            const RegisterSpec& r = d.registers()[s.reg];
            // Cuts the value to the register's width: one byte gives (1 << 8) - 1 = 0xFF. Width 4
            // goes around the mask because shifting a 32-bit value by 32 is undefined.
            d.write(r.offset, r.width, r.width == 4 ? s.value : s.value & ((1u << (8 * r.width)) - 1));
          } else if constexpr (std::is_same_v<T, Read>) {
            Peripheral& d = *board.devices()[s.device];
            const RegisterSpec& r = d.registers()[s.reg];
            d.read(r.offset, r.width);
          } else if constexpr (std::is_same_v<T, Receive>) {
            board.uart(s.channel).receive(s.byte);
          } else if constexpr (std::is_same_v<T, Input>) {
            board.gpio().setInputLevel(s.port, s.pin, s.level);
          } else {
            board.advanceIdle(board.now() + s.duration);
          }
        },
        step);
  }
  // What the board shows at this instant, and what it put out since `since`.
  struct View {
    std::vector<std::uint32_t> registers;
    Time now, nextDue;
    bool irq, fiq, asleep;
    std::array<std::vector<std::pair<std::uint8_t, Time>>, Uart::kChannels> wires;
    std::vector<std::tuple<Time, char, int, bool>> pins;
    std::uint64_t diagnostics;
    bool operator==(const View&) const = default;
  };
  // Positions in one board's recorders. If the original has 40 frames on a wire and the restored
  // board none, both views still begin with the first frame after the split.
  struct Mark {
    std::array<std::size_t, Uart::kChannels> wires;
    std::size_t pins;
    std::uint64_t diagnostics;
  };
  Mark mark() {
    Mark m{{}, pins.size(), board.diagnostics().total()};
    for (int n = 0; n < Uart::kChannels; ++n) m.wires[n] = wires[n]->size();
    return m;
  }
  View view(const Mark& since) {
    View v{{}, board.now(), board.scheduler().nextDue(), board.intc().irqLine(), board.intc().fiqLine(),
           board.sleep().asleep(), {}, {}, board.diagnostics().total() - since.diagnostics};
    // Uses peek, not read, because a read can change the board: reading URXH, for one, takes the
    // received byte away.
    for (const Peripheral* d : board.devices())
      for (const RegisterSpec& r : d->registers()) v.registers.push_back(d->peek(r));
    for (int n = 0; n < Uart::kChannels; ++n)
      for (std::size_t i = since.wires[n]; i < wires[n]->size(); ++i)
        v.wires[n].emplace_back((*wires[n])[i].value, (*wires[n])[i].end);
    for (std::size_t i = since.pins; i < pins.size(); ++i)
      v.pins.emplace_back(pins[i].time, pins[i].port, pins[i].pin, pins[i].level);
    return v;
  }

  // Must stay ahead of the recorders: members are built in declaration order and destroyed in
  // reverse, and the recorders are built from this board's UARTs and GPIO.
  Board board;
  std::array<std::unique_ptr<WireRecorder>, Uart::kChannels> wires;
  PinRecorder pins{board.gpio()};
};

TEST(StateCoverage, ARestoredBoardGoesOnAsTheOriginalThroughEveryDeclaredRegister) {
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Observed original;
    const std::vector<Step> steps = workload(original.board, seed, 600);
    // With 600 steps, 0 to 299 run on the original alone and 300 to 599 on both.
    const std::size_t split = steps.size() / 2;
    for (std::size_t i = 0; i < split; ++i) original.apply(steps[i]);

    Observed restored;
    restored.board.restore(original.board.save());
    const Observed::Mark fromA = original.mark(), fromB = restored.mark();
    for (std::size_t i = split; i < steps.size(); ++i) {
      original.apply(steps[i]);
      restored.apply(steps[i]);
      const Observed::View a = original.view(fromA), b = restored.view(fromB);
      if (a == b) continue;
      ADD_FAILURE() << "the boards part at step " << i << " (step kind " << steps[i].index() << ")"
                    << (a.registers != b.registers ? ": registers" : "") << (a.nextDue != b.nextDue ? ": events" : "")
                    << (a.irq != b.irq || a.fiq != b.fiq ? ": interrupt lines" : "")
                    << (a.wires != b.wires ? ": UART frames" : "") << (a.pins != b.pins ? ": pins" : "")
                    << (a.asleep != b.asleep ? ": sleep" : "")
                    << (a.diagnostics != b.diagnostics ? ": diagnostics" : "");
      // Later differences would mostly follow from this one. The failure is not fatal, so the
      // remaining seeds still run.
      break;
    }
    // Compares the whole saved states too, which can show a difference that no view had brought
    // out.
    EXPECT_TRUE(original.board.save() == restored.board.save());
  }
}

}  // namespace
}  // namespace s3c2440
