/*
 * Builds one run from the options, runs it and turns its end into an exit status. The
 * constructor's four steps depend on their order: the recorders need the board, the ports need the
 * console, and the final step needs the owners that the ports' step gathers. run() may pass
 * through runOnce() many times when the web page drives it, so the saves done and the first
 * instruction count are kept in members. report() comes last, and closes the outputs before it
 * chooses the status, since a failed close changes it.
 */
#include "app/program_run.h"

#include <chrono>
#include <cstdio>

#include "app/ending_signals.h"
#include "app/messages.h"
#include "app/state_runs.h"
#include "app/summary.h"
#include "core/image_loader.h"
#include "core/linux_boot.h"
#include "core/run_watchdog.h"
#include "io/register_dump.h"

namespace s3c2440 {

// The script is copied, because attachPorts() adds the script file's lines to it while the options
// stay const.
ProgramRun::ProgramRun(const Options& options, const std::optional<StateFile>& loadedState)
    : o_(options),
      owned_(new Board(BoardOptions{options.fin, !options.noPollSkip})),
      board_(*owned_),
      script_(options.script) {
  loadWhatRuns(loadedState);
  attachRecorders();
  attachPorts();
  prepareRun(loadedState);
}

// The image goes in first and the state is restored over it. The loaded run is kept, because the
// owners outside the board that have a part in it do not exist until attachPorts().
void ProgramRun::loadWhatRuns(const std::optional<StateFile>& loadedState) {
  if (o_.bootLinux()) {
    board_.load(LinuxBoot::load(o_.linuxOptions));
    powerOff_.emplace(board_.uart(0));
  } else if (!o_.imagePath.empty()) {
    board_.load(loadImage(o_.imagePath, o_.imageOptions));
  }
  if (loadedState) {
    loadedRun_.emplace(board_, loadedState->snapshot);
    loadedRun_->restoreBoard(board_);
  }
  board_.diagnostics().setFailureHandler([this] { board_.requestStop(); });
}

// Each output is given to stopOnFailure() as soon as it exists, before anything can write to it.
void ProgramRun::attachRecorders() {
  console_.emplace("standard output", stdout);
  stopOnFailure(*console_);
  if (!o_.tracePath.empty()) {
    trace_ = std::make_unique<OutputFile>("trace", o_.tracePath);
    stopOnFailure(*trace_);
    board_.accessLog().setSink([this](const std::string& line) {
      // Reverse execution runs instructions again; without this test their accesses would be
      // written twice. The semihosting console tests the same.
      if (board_.replay().fresh()) trace_->write(line);
    });
  }
  recorders_.emplace(board_);
  if (!o_.vcdPath.empty()) {
    vcd_ = std::make_unique<VcdWriter>(o_.vcdPath);
    stopOnFailure(*vcd_);
    recorders_->signals(*vcd_);
  }
  if (!o_.wavPath.empty()) {
    wav_ = std::make_unique<WavWriter>(o_.wavPath, board_.gpio().pin('B', 1));
    stopOnFailure(*wav_);
    recorders_->buzzer(*wav_);
  }
  if (!o_.instructionTracePath.empty()) {
    instructionFile_ = std::make_unique<OutputFile>("instruction trace", o_.instructionTracePath,
                                                    OutputFile::Writes::InBackground);
    stopOnFailure(*instructionFile_);
    instructionTrace_ = std::make_unique<InstructionTrace>(board_, *instructionFile_);
  }
  dumpRegistersOnAborts(board_, stderr);
  buzzer_.emplace(board_.gpio());
}

// The script file must be read before the script runner is made from the script, and the serial
// ports must exist before their feeds are handed on.
void ProgramRun::attachPorts() {
  if (!o_.scriptPath.empty()) script_.parseFile(o_.scriptPath);
  serial_.emplace(board_, o_.ports, *console_, !o_.fast);
  for (int n = 0; n < Uart::kChannels; ++n)
    if (OutputFile* file = serial_->port(n)->file()) stopOnFailure(*file);
  scriptRunner_.emplace(board_, script_, serial_->feeds());
  if (o_.semihosting) {
    HostPort* in = serial_->stdioPort();
    const bool fast = o_.fast;
    semihost_ = std::make_unique<Semihosting>(
        board_, Semihosting::Console{[this, fast](std::string_view text) {
                                       if (!board_.replay().fresh()) return;
                                       console_->write(text);
                                       if (!fast) console_->flush();
                                     },
                                     [this, in] {
                                       // The wait for a key also watches for a stop request, so
                                       // that a signal can end a run whose guest is waiting for
                                       // input. With no port on stdio the guest gets -1.
                                       return in ? in->takeOne([this] { return board_.executor().stopRequested(); })
                                                 : -1;
                                     }});
    board_.executor().setSwiHandler(
        [this](std::uint32_t back, bool thumb) { return semihost_->handle(back, thumb); });
  }
  if (HostPort* keys = serial_->stdioPort(); keys && o_.rawKeys) keys->setDeleteAsBackspace(false);
  // Gathers what a snapshot must hold besides the board. A new object with state that affects the
  // run has to join here, or saved states will lack it.
  owners_.emplace(serial_->feeds(), *scriptRunner_, powerOff_ ? &*powerOff_ : nullptr, *buzzer_, *recorders_);
}

void ProgramRun::prepareRun(const std::optional<StateFile>& loadedState) {
  // The owners get their saved state before host input starts, so no fresh key is overwritten by
  // the restore.
  if (loadedRun_) loadedRun_->restoreOwners(board_, *owners_);
  serial_->startInput(o_.semihosting);

  limits_.until = std::min(o_.until, scriptRunner_->stopTime());
  limits_.instructions = o_.instructions;
  limits_.paced = !o_.fast;
  // A kernel's power-off halts the core for good: that ends the run.
  limits_.exitOnHalt = o_.exitOnHalt || o_.bootLinux();

  // A state run without an image takes over the hash in its file, so that states saved from this
  // run still name the image they came from. loadState() compares against this value.
  runImage_ = loadedState && o_.imagePath.empty() && !o_.bootLinux()
                  ? loadedState->imageHash
                  : imageHash(o_.imagePath, o_.linuxOptions).value_or(0);
  if (o_.gdbPort)
    gdbRun_ = std::make_unique<gdb::GdbRun>(
        board_, limits_,
        gdb::GdbOptions{*o_.gdbPort, o_.gdbWait,
                        {[this](const std::string& path) { saveState(path); },
                         [this](const std::string& path) { loadState(path); }},
                        reverseHistory()});
  if (o_.webPort)
    webRun_ = std::make_unique<web::WebRun>(board_, web::WebOptions{*o_.webPort}, *serial_->feeds()[0], *buzzer_);
}

// Reverse execution's snapshots of the whole run, and its host input
// recorded where the run loop takes it and fed again there.
gdb::History ProgramRun::reverseHistory() {
  // The hooks keep `this` and are called during the run, so this object must stay where it is and
  // outlive gdbRun_.
  gdb::TimelineHooks hooks{
      [this](const Snapshot* since) { return RunState::take(board_, *owners_, since); },
      [this](const RunSnapshot& s) { RunState::restore(board_, *owners_, s); },
      [this](std::function<void(const HostInput&)> taken, std::function<bool()> replay) {
        serial_->record(std::move(taken), std::move(replay));
      },
      [this](bool on) { serial_->setLive(on); },
      [this](const HostInput& input) { serial_->feed(input); }};
  return gdb::History{std::move(hooks), o_.reverseMemory.value_or(gdb::Timeline::kDefaultMemory)};
}

void ProgramRun::saveState(const std::string& path) {
  StateFile{emulatorBuildId(), runImage_, RunState::save(board_, *owners_)}.write(path);
}

void ProgramRun::loadState(const std::string& path) {
  const StateFile file = StateFile::read(path, emulatorBuildId());
  // The image is compared before anything is restored, so a state of another image leaves the run
  // untouched.
  if (file.imageHash != runImage_) throw StateFileError(fmt::format("{}: state file of another image", path));
  const RunState run(board_, file.snapshot);
  run.restoreBoard(board_);
  run.restoreOwners(board_, *owners_);
}

Stop ProgramRun::run() {
  stopOnEndingSignals(board_, gdbRun_.get(), webRun_.get());
  const auto start = std::chrono::steady_clock::now();
  std::optional<RunWatchdog> watchdog(std::in_place, board_.executor(), stderr);
  saveStates_ = o_.saveStates;
  // saved_ is an index into this sorted list. The stable sort keeps saves for the same time in the
  // order they were typed.
  std::stable_sort(saveStates_.begin(), saveStates_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  firstInstruction_ = board_.instructionsRetired();
  Stop result = webRun_ ? webRun_->run([this](Time until) { return runOnce(until); },
                                       [this] { return gdbRun_ && gdbRun_->clientWaiting(); })
                        : runOnce(kNever);
  // The watchdog is asked for its verdict and report before reset() destroys it.
  hung_ = watchdog->fired();
  if (hung_) result.message = watchdog->report();
  watchdog.reset();
  if (endingSignal() != 0 && result.reason == StopReason::Interrupted)
    result.message = fmt::format("ended by {}", signalName(endingSignal()));
  hostSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  runEnded();
  return result;
}

// `until`: the web page's pause-at.
Stop ProgramRun::runOnce(Time until) {
  if (gdbRun_) return gdbRun_->run(until);
  RunLimits rest = limits_;
  rest.until = std::min(rest.until, until);
  // The limit counts from the start of this run, also after a loaded state. With --instructions
  // 500 and a start at 1000, a call made at 1200 may run 300 more. The min() keeps the subtraction
  // from wrapping below 0.
  if (rest.instructions != ~std::uint64_t{0})
    rest.instructions -= std::min(rest.instructions, board_.instructionsRetired() - firstInstruction_);
  // Passes only the saves not yet done, so a later call does not repeat them. The callback counts
  // each success and keeps a failure's text for report().
  return runSavingStates(board_, rest, {saveStates_.begin() + static_cast<std::ptrdiff_t>(saved_), saveStates_.end()},
                         [this](const std::string& path) {
                           try {
                             saveState(path);
                             ++saved_;
                             return true;
                           } catch (const std::exception& e) {
                             saveFailure_ = e.what();
                             return false;
                           }
                         });
}

int ProgramRun::report(Stop result) {
  std::vector<std::string> lost;
  // After a failed save only that failure is listed; the saves behind it are not reported as times
  // never reached.
  if (!saveFailure_.empty()) lost.push_back(saveFailure_);
  else
    for (std::size_t i = saved_; i < saveStates_.size(); ++i)
      lost.push_back(fmt::format("--save-state {:.6f}s: the run ended at {:.6f} s of board time, before it; {} not "
                                 "written",
                                 toSeconds(saveStates_[i].first), toSeconds(board_.now()), saveStates_[i].second));
  // Each close has its own try, so one output that fails does not keep the others from being
  // closed.
  const auto finish = [&lost](auto&& close) {
    try {
      close();
    } catch (const std::exception& e) {
      lost.push_back(e.what());
    }
  };
  finish([&] { console_->close(); });
  for (int n = 0; n < Uart::kChannels; ++n)
    if (OutputFile* file = serial_->port(n)->file()) finish([file] { file->close(); });
  if (trace_) finish([&] { trace_->close(); });
  // The trace writes to this file, so it is destroyed before the file is closed.
  if (instructionFile_) finish([&] { instructionTrace_.reset(); instructionFile_->close(); });
  if (vcd_) finish([&] { vcd_->close(board_.now()); });
  if (wav_) finish([&] { wav_->close(board_.now()); });
  board_.diagnostics().flush();
  RunEnd end;
  end.quitTyped = serial_->quitTyped();
  if (semihost_) end.guestExit = semihost_->exitStatus();
  end.lineSeen = scriptRunner_->lineSeen();
  end.gdbKilled = gdbRun_ && gdbRun_->killed();
  end.outputFailed = !lost.empty();
  end.seconds = o_.until;
  end.scriptStop = scriptRunner_->stopTime();
  end.instructions = o_.instructions;
  if (!o_.quiet) printSummary(board_, result, stopCause(result, end), hostSeconds_, *buzzer_);
  const bool poweredOff = powerOff_ && result.reason == StopReason::Halted && powerOff_->announced();
  if (result.reason == StopReason::Fault || (result.reason == StopReason::Halted && !poweredOff && !o_.quiet))
    std::fputs(registerDump(board_).c_str(), stderr);
  if (result.reason == StopReason::Fault || hung_) say("s3c2440-sim: error: {}\n", result.message);
  for (const auto& message : lost) say("s3c2440-sim: error: {}\n", message);
  // The order sets which status wins: a signal, then a hang, a lost output, the guest's own
  // status, and last how the run stopped. A fault with a lost output therefore ends with 4, not 2.
  if (endingSignal() != 0) return 128 + endingSignal();
  if (hung_) return RunWatchdog::kExitStatus;
  if (!lost.empty()) return 4;
  if (semihost_ && semihost_->exitStatus()) return *semihost_->exitStatus();
  if (scriptRunner_->watching() && !scriptRunner_->lineSeen()) {
    say("s3c2440-sim: the run ended before the line awaited by --stop-on-line\n");
    return 5;
  }
  if (poweredOff) {
    say("s3c2440-sim: the kernel powered the board off ({})\n", *powerOff_->announced());
    return 0;
  }
  switch (result.reason) {
    case StopReason::Fault: return 2;
    case StopReason::Halted: return o_.exitOnHalt || o_.bootLinux() ? 3 : 0;
    default: return 0;
  }
}

}  // namespace s3c2440
