// State files on the command line: a run loaded from one goes on exactly as
// the run that saved it, and every file that cannot be one is refused with
// its own message, exit status 1, before anything is written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "io/state_file.h"
#include "sim_process.h"

namespace s3c2440::cli {
namespace {

// The summary without the host's time, which no two runs share.
std::string summary(const std::string& err) {
  // Cuts a part such as ", 0.52 s on the host" and keeps the rest, so two summaries can be
  // compared as whole strings.
  return std::regex_replace(err, std::regex(", [0-9.]+ s on the host"), "");
}

void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the emulator opens the file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::vector<std::uint8_t> readFile(const std::string& path) {
  const std::string s = slurp(path);
  return {s.begin(), s.end()};
}

TEST(StateFileTest, ALoadedStateGoesOnAsTheRunThatSavedIt) {
  const std::string image = firmware("rtc_alarm.elf"), state = tempFile("at7.state");
  // 7.3 s: the buzzer sounds, a timer is mid-period; the run ends after the alarm stops it.
  const Outcome direct = runSim({"--fast", "--seconds", "12", image});
  const Outcome saving = runSim({"--fast", "--seconds", "12", "--save-state", "7.3s:" + state, image});
  // Stops at the moment of the save, so its output is the first part of what the direct run
  // prints.
  const Outcome upTo = runSim({"--fast", "--seconds", "7.3", image});
  ASSERT_EQ(direct.status, 0) << direct.err;
  ASSERT_EQ(saving.status, 0) << saving.err;
  EXPECT_EQ(saving.out, direct.out) << "saving changes nothing of the run";
  EXPECT_EQ(summary(saving.err), summary(direct.err));

  // The state is loaded once with the image named beside it and once alone; both must end alike.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--load-state", state, image}, {"--load-state", state}}) {
    SCOPED_TRACE(args.size() == 3 ? "with the image" : "without the image");
    std::vector<std::string> command{"--fast", "--seconds", "12"};
    command.insert(command.end(), args.begin(), args.end());
    const Outcome loaded = runSim(command);
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    // The loaded run prints only what follows the save. Its limit of 12 is board time counted from
    // the original start, not from the load: it runs 4.7 s more and ends where the direct run
    // does.
    EXPECT_EQ(upTo.out + loaded.out, direct.out);
    EXPECT_EQ(summary(loaded.err), summary(direct.err)) << "instructions, time, baud rates, the buzzer";
  }
}

TEST(StateFileTest, FilesThatAreNoStateOfThisRunAreRefused) {
  const std::string image = firmware("rtc_alarm.elf"), good = tempFile("good.state");
  // The save time equals the end of the run, and the file must still be written, since the rest of
  // the test is built on it.
  ASSERT_EQ(runSim({"--fast", "--seconds", "1", "--save-state", "1s:" + good, image}).status, 0);
  const std::vector<std::uint8_t> bytes = readFile(good);
  // Guards the fixed offsets below: the header bytes up to 15, and the cut to 20 bytes, which must
  // shorten the file.
  ASSERT_GT(bytes.size(), 100u);
  // The header's fields: magic (8), version (4), build id length (4) and id.
  const std::uint32_t idLength = bytes[12] | bytes[13] << 8 | bytes[14] << 16 | bytes[15] << 24;
  // The id starts at byte 16, after 8 + 4 + 4 bytes of fields. It is taken from the file because
  // decode is given a build id along with the bytes.
  const std::string buildId(bytes.begin() + 16, bytes.begin() + 16 + idLength);

  // Each call changes a fresh copy of the good bytes, so every bad file has just its own fault.
  // The returned path also serves as the text the error message must contain.
  const auto variant = [&](const char* name, auto change) {
    std::vector<std::uint8_t> b = bytes;
    change(b);
    const std::string path = tempFile(name);
    writeFile(path, b);
    return path;
  };
  // Decoded, changed and encoded again instead of patched in place, so that the build id is the
  // difference the emulator reports and not a checksum left over from the old bytes.
  StateFile otherBuild = StateFile::decode(bytes, good, buildId);
  otherBuild.buildId = "0123456789abcdef";
  const std::string emptyFile = variant("empty", [](auto& b) { b.clear(); });
  const std::string directory = tempFile("directory.state");
  std::filesystem::create_directories(directory);

  // The image is set per case because the last one pairs the undamaged state with a different
  // image.
  const struct {
    const char* what;
    std::string path;
    std::vector<std::string> run;  // the image options
    std::string message;
  } cases[] = {
      {"empty", emptyFile, {image}, "empty file, not a state file"},
      {"a directory", directory, {image}, "is a directory, not a state file"},
      {"missing", tempFile("missing.state"), {image}, "No such file or directory"},
      {"an image", image, {image}, "not a state file of this emulator"},
      {"truncated in its header", variant("header", [](auto& b) { b.resize(20); }), {image}, "truncated state file"},
      {"truncated in its snapshot", variant("snapshot", [](auto& b) { b.resize(b.size() - 7); }), {image},
       "truncated state file"},
      {"longer", variant("longer", [](auto& b) { b.push_back(0); }), {image}, "1 bytes after its end"},
      {"a flipped byte", variant("flipped", [](auto& b) { b[b.size() / 2] ^= 0x10; }), {image},
       "its checksum does not match"},
      {"another version", variant("version", [](auto& b) { b[8] = 2; }), {image}, "format version 2; this emulator reads version 1"},
      {"another build", variant("build", [&](auto& b) { b = otherBuild.encode(); }), {image},
       "another build of the emulator (0123456789abcdef"},
      {"another image", good, {firmware("console.elf")}, "state file of another image than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string trace = tempFile("trace");
    // The path depends on the test and not on the case, so all cases share it; a file left from an
    // earlier one would fail the check that nothing is written.
    std::filesystem::remove(trace);
    std::vector<std::string> command{"--fast", "--seconds", "2", "--trace", trace, "--load-state", c.path};
    command.insert(command.end(), c.run.begin(), c.run.end());
    const Outcome o = runSim(command);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(c.path), std::string::npos) << "the message names the file: " << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(std::filesystem::exists(trace)) << "nothing is written";
  }
}

TEST(StateFileTest, SavingWhereNoFileCanBeIsAnOutputError) {
  // The folder "none" is never created, so the file cannot be opened. The error names
  // x.state.partial, the name the emulator writes under first.
  const Outcome o = runSim({"--fast", "--seconds", "2", "--save-state", "1s:" + tempFile("none") + "/x.state",
                            firmware("rtc_alarm.elf")});
  EXPECT_EQ(o.status, 4);
  EXPECT_NE(o.err.find("x.state.partial"), std::string::npos) << o.err;
  // One the run never reaches is written by no one: said, as an output lost.
  const std::string never = tempFile("never.state"), once = tempFile("once.state");
  // The run ends at 2 s, so the save at 3 s is never due while the one at 1 s is. The missed one
  // makes the status 4 but must not cost the other its file.
  const Outcome early = runSim({"--fast", "--seconds", "2", "--save-state", "3s:" + never, "--save-state", "1s:" + once,
                                firmware("rtc_alarm.elf")});
  EXPECT_EQ(early.status, 4);
  EXPECT_NE(early.err.find("--save-state 3.000000s: the run ended at 2.000000 s of board time, before it; " + never +
                           " not written"),
            std::string::npos)
      << early.err;
  EXPECT_TRUE(std::filesystem::exists(once));
  EXPECT_FALSE(std::filesystem::exists(never));
  // A time that cannot be parsed is a mistake in the command line, hence status 1 and not the 4 of
  // a lost output.
  const Outcome bad = runSim({"--save-state", "later:x.state", firmware("rtc_alarm.elf")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("'later' is not a time"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace s3c2440::cli
