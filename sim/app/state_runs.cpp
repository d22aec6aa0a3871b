/*
 * Hashes a run's image, reads a saved state and refuses one whose stored hash differs, and splits
 * a run into pieces that end at the instants to save. The pieces share one instruction budget,
 * counted from where the run began, and a last piece goes on to the caller's own limits.
 */
#include "app/state_runs.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/messages.h"
#include "app/options.h"
#include "core/board.h"
#include "io/run_state.h"

namespace s3c2440 {

std::optional<std::uint64_t> imageHash(const std::string& imagePath, const LinuxBootOptions& kernel) {
  // A kernel takes precedence over imagePath. Its hash seeds the initrd's, so a change in either
  // file changes the result.
  if (!kernel.kernelPath.empty()) {
    const std::uint64_t hash = fileHash(kernel.kernelPath);
    return kernel.initrdPath.empty() ? hash : fileHash(kernel.initrdPath, hash);
  }
  if (!imagePath.empty()) return fileHash(imagePath);
  return std::nullopt;
}

// An empty result means go on, whether a state was read or none was asked for; loadedState tells
// which.
std::optional<int> readStateToLoad(const Options& o, std::optional<StateFile>& loadedState) {
  if (o.loadStatePath.empty()) return std::nullopt;
  try {
    loadedState = StateFile::read(o.loadStatePath, emulatorBuildId());
    const std::optional<std::uint64_t> hash = imageHash(o.imagePath, o.linuxOptions);
    // A run that names no image has nothing to compare, so the state is accepted as read.
    if (hash && *hash != loadedState->imageHash)
      throw StateFileError(fmt::format("{}: state file of another image than {}", o.loadStatePath,
                                       o.bootLinux() ? o.linuxOptions.kernelPath : o.imagePath));
  } catch (const std::exception& e) {
    say("s3c2440-sim: error: {}\n", e.what());
    return 1;
  }
  return std::nullopt;
}

Stop runSavingStates(Board& board, RunLimits limits, std::vector<std::pair<Time, std::string>> saves,
                     const std::function<bool(const std::string&)>& save) {
  // The loop needs ascending instants; a stable sort keeps saves at the same instant in the order
  // given.
  std::stable_sort(saves.begin(), saves.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::uint64_t start = board.instructionsRetired();
  const auto remaining = [&] {
    const std::uint64_t done = board.instructionsRetired() - start;
    // All ones means no limit and must not be reduced. Otherwise a limit of 1000 with 400 retired
    // since the start leaves 600.
    return limits.instructions == ~std::uint64_t{0} ? limits.instructions : limits.instructions - done;
  };
  for (const auto& [at, path] : saves) {
    if (at > limits.until) break;
    RunLimits part = limits;
    part.until = at;
    part.instructions = remaining();
    // An instant already reached, such as the second of two equal ones, is saved without running.
    if (board.now() < at) {
      const Stop stop = board.run(part);
      // Only reaching the instant leads to the save; another stop ends the run and skips the saves
      // left.
      if (stop.reason != StopReason::TimeLimit) return stop;
    }
    if (!save(path)) return Stop{StopReason::Interrupted, "a state file could not be written", board.cpu().pc(),
                                      board.instructionsRetired(), board.now()};
  }
  limits.instructions = remaining();
  return board.run(limits);
}

}  // namespace s3c2440
