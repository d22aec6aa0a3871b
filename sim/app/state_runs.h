// State files as a run uses them: the image they belong to, the one a run
// starts from, and the run that stops at each --save-state instant.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/execution_control.h"
#include "core/linux_boot.h"
#include "io/state_file.h"

namespace s3c2440 {

class Board;
struct Options;

// What identifies the image a state file was saved with: its file's
// contents (the kernel's and the initrd's); none when the run names none.
std::optional<std::uint64_t> imageHash(const std::string& imagePath, const LinuxBootOptions& kernel);
// The --load-state file, read and checked against the image given; an
// exit status (1, the message said) when it cannot be used.
std::optional<int> readStateToLoad(const Options& o, std::optional<StateFile>& loadedState);
// The run, stopping at each --save-state instant to save. A save that
// fails (save returns false) ends the run there.
Stop runSavingStates(Board& board, RunLimits limits, std::vector<std::pair<Time, std::string>> saves,
                     const std::function<bool(const std::string&)>& save);

}  // namespace s3c2440
