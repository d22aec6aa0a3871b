// libFuzzer target: the state-file reader and the restore behind it. The
// first byte chooses what the rest is: 0, a whole file for the reader; else a
// snapshot, put in a valid file (so that the reader's checks let it through)
// and restored into a board (the run's snapshot and the outside owners' part,
// as a state file holds them). Besides not crashing: a file read back is what
// was written, and a restore that fails leaves the board as it was.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/board.h"
#include "io/run_state.h"
#include "io/state_file.h"

using namespace s3c2440;

namespace {
constexpr const char* kBuild = "fuzz";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] == 0) {
    try {
      StateFile::decode(rest, "input", kBuild);
    } catch (const StateFileError&) {
    }
    return 0;
  }
  const StateFile file{kBuild, 42, {rest.begin(), rest.end()}};
  const std::vector<std::uint8_t> bytes = file.encode();
  const StateFile back = StateFile::decode(bytes, "input", kBuild);
  if (back.snapshot != file.snapshot || back.imageHash != 42) std::abort();

  static Board* board = [] {
    auto* b = new Board;
    b->diagnostics().setEcho(false);
    return b;
  }();
  static const Snapshot before = board->save();
  try {
    const RunState run(*board, back.snapshot);
    run.restoreBoard(*board);
  } catch (const StateError&) {
    // A whole board's save costs much under the sanitizers: inputs whose
    // first byte is 1 check it, the others only run the restore.
    if (data[0] == 1 && !(board->save() == before)) std::abort();
  }
  return 0;
}
