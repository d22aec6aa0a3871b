// One run of the emulator program, in its steps: build the board and load
// what runs, attach the host's recorders and ports, run (under gdb or to
// the limits, saving states on the way), and report: close every output,
// print the summary, give the exit status.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/options.h"
#include "core/board.h"
#include "core/semihosting.h"
#include "io/board_ports.h"
#include "io/board_recorders.h"
#include "io/buzzer_monitor.h"
#include "io/gdb/gdb_run.h"
#include "io/input_script.h"
#include "io/instruction_trace.h"
#include "io/kernel_halt_watch.h"
#include "io/output_file.h"
#include "io/run_state.h"
#include "io/state_file.h"
#include "io/vcd_writer.h"
#include "io/wav_writer.h"
#include "web/web_run.h"

namespace s3c2440 {

class ProgramRun {
 public:
  ProgramRun(const Options& options, const std::optional<StateFile>& loadedState);
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  Stop run();
  // The run as it goes without the page; with it, again after each time
  // the page held the board: the states not yet saved, the instructions
  // not yet retired.
  Stop runOnce(Time until);
  int report(Stop result);  // the exit status

 private:
  // The board lives until the process ends and is left to the system then:
  // freeing the engine's tables (some 11,000 coprocessor-register entries)
  // costs as much as a minute of the demonstration. Held here, the board is
  // no leak to a leak checker; the deleter still has it say what it has to say.
  struct BoardLeftToTheSystem {
    static inline Board* board = nullptr;
    void operator()(Board* b) const {
      b->diagnostics().flush();
      board = b;
    }
  };

  void loadWhatRuns(const std::optional<StateFile>& loadedState);
  void attachRecorders();
  void attachPorts();
  void prepareRun(const std::optional<StateFile>& loadedState);
  gdb::History reverseHistory();
  void saveState(const std::string& path);
  void loadState(const std::string& path);
  // Every output stops the run at its first failed write; the status says so at the end.
  template <typename Output>
  void stopOnFailure(Output& output) {
    output.setFailureHandler([this] { board_.requestStop(); });
  }

  const Options& o_;
  const std::unique_ptr<Board, BoardLeftToTheSystem> owned_;
  Board& board_;
  std::optional<KernelHaltWatch> powerOff_;
  std::optional<RunState> loadedRun_;
  std::optional<OutputFile> console_;
  std::unique_ptr<OutputFile> trace_;
  std::unique_ptr<VcdWriter> vcd_;
  std::unique_ptr<WavWriter> wav_;
  std::optional<BoardRecorders> recorders_;
  std::unique_ptr<OutputFile> instructionFile_;
  std::unique_ptr<InstructionTrace> instructionTrace_;
  std::optional<BuzzerMonitor> buzzer_;
  InputScript script_;
  std::optional<BoardPorts> serial_;
  std::optional<ScriptRunner> scriptRunner_;
  std::unique_ptr<Semihosting> semihost_;
  std::optional<RunOwners> owners_;
  RunLimits limits_;
  std::uint64_t runImage_ = 0;  // the run's image, for the state files it writes and reads
  std::unique_ptr<gdb::GdbRun> gdbRun_;
  std::unique_ptr<web::WebRun> webRun_;  // the board's page, with --web

  // What the run leaves to the report.
  double hostSeconds_ = 0;
  bool hung_ = false;
  std::string saveFailure_;
  std::size_t saved_ = 0;
  std::uint64_t firstInstruction_ = 0;  // retired when the run began
  std::vector<std::pair<Time, std::string>> saveStates_;
};

}  // namespace s3c2440
