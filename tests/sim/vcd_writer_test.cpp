#include "io/vcd_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/virtual_time.h"
#include "test_files.h"
#include <stdexcept>
#include <utility>
#include <vector>

namespace s3c2440 {
namespace {


// The file's own thread writes what a flush handed it soon after: the
// contents once they are `expected`, or what they are after 10 s.
std::string slurpOnceWritten(const std::string& path, const std::string& expected) {
  std::string text;
  for (int i = 0; i < 1000 && (text = slurp(path)) != expected; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return text;
}

// Changes arrive slightly out of order and with repeats; the dump is sorted
// (stably), leaves the repeats out and takes the changes at time 0 as the
// initial values. A signal with no change at 0 starts unknown.
TEST(VcdWriterTest, WritesASmallDumpExactly) {
  const std::string path = tempPath("vcd_small.vcd");
  {
    VcdWriter vcd(path);
    const int gpb1 = vcd.addSignal("GPB1", 1);
    const int mode = vcd.addSignal("core_mode", 5);
    const int led = vcd.addSignal("GPF4", 1);
    vcd.change(gpb1, 0, 1);
    vcd.change(mode, 0, 0x13);
    vcd.change(gpb1, 2000, 0);
    vcd.change(mode, 1500, 0x12);
    vcd.change(gpb1, 1500, 1);  // repeats the value: left out
    vcd.change(led, 2000, 1);
    vcd.change(mode, 2000, 0x13);
    vcd.close(5000);
  }
  EXPECT_EQ(slurp(path),
            "$version s3c2440-sim $end\n"
            "$timescale 1ps $end\n"
            "$scope module board $end\n"
            "$var wire 1 ! GPB1 $end\n"
            "$var wire 5 \" core_mode $end\n"
            "$var wire 1 # GPF4 $end\n"
            "$upscope $end\n"
            "$enddefinitions $end\n"
            "$dumpvars\n"
            "1!\n"
            "b10011 \"\n"
            "x#\n"
            "$end\n"
            "#1500\n"
            "b10010 \"\n"
            "#2000\n"
            "0!\n"
            "1#\n"
            "b10011 \"\n"
            "#5000\n");
}

TEST(VcdWriterTest, ManySignalsGetDistinctIdentifiers) {
  const std::string path = tempPath("vcd_many.vcd");
  VcdWriter vcd(path);
  for (int i = 0; i < 100; ++i) vcd.addSignal("s" + std::to_string(i), 1);
  vcd.close(0);
  const std::string text = slurp(path);
  EXPECT_NE(text.find("$var wire 1 ~ s93 $end"), std::string::npos);
  EXPECT_NE(text.find("$var wire 1 !\" s94 $end"), std::string::npos);
  EXPECT_NE(text.find("$var wire 1 &\" s99 $end"), std::string::npos);
}

TEST(VcdWriterTest, DestructorWritesWhatWasNotClosed) {
  const std::string path = tempPath("vcd_unclosed.vcd");
  {
    VcdWriter vcd(path);
    const int s = vcd.addSignal("IRQ", 1);
    vcd.change(s, 10, 1);
    vcd.change(s, 30, 0);
  }
  const std::string text = slurp(path);
  EXPECT_NE(text.find("#10\n1!\n#30\n0!\n"), std::string::npos) << text;
}

// The file grows while the run goes on: the header as soon as the initial
// values are known, changes once they are older than the reorder window and
// the flush interval is up; a change reported after its instant was written
// goes to the last instant written.
TEST(VcdWriterTest, WritesAsTheRunGoes) {
  const std::string path = tempPath("vcd_streamed.vcd");
  VcdWriter vcd(path);
  const int s = vcd.addSignal("GPB1", 1);
  const std::string header = "$version s3c2440-sim $end\n$timescale 1ps $end\n$scope module board $end\n"
                             "$var wire 1 ! GPB1 $end\n$upscope $end\n$enddefinitions $end\n$dumpvars\n0!\n$end\n";
  vcd.change(s, 0, 0);
  vcd.start();
  EXPECT_EQ(slurpOnceWritten(path, header), header);
  vcd.change(s, kMillisecond, 1);
  vcd.advance(50 * kMillisecond);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(slurp(path), header) << "not yet a flush interval";
  vcd.advance(VcdWriter::kFlushInterval);
  EXPECT_EQ(slurpOnceWritten(path, header + "#1000000000\n1!\n"), header + "#1000000000\n1!\n");
  vcd.change(s, 500 * kMicrosecond, 0);  // late: its instant lies before what was written
  vcd.advance(3 * VcdWriter::kFlushInterval);
  EXPECT_EQ(slurpOnceWritten(path, header + "#1000000000\n1!\n0!\n"), header + "#1000000000\n1!\n0!\n");
}

// Many changes, some reported after later ones (within the reorder
// window, over 20 windows): written in bulk, across batches and flushes, each in its place.
TEST(VcdWriterTest, SortsLateChangesAcrossBatches) {
  const std::string path = tempPath("vcd_batches.vcd");
  const int count = 5 * static_cast<int>(VcdWriter::kBatch);
  std::vector<std::pair<Time, int>> reports;  // (time, signal): each signal toggles
  for (int i = 1; i <= count; ++i) reports.emplace_back(i * kMicrosecond, i % 3);
  for (int i = 0; i + 1 < count; i += 7) std::swap(reports[i], reports[i + 1]);  // the later one first
  {
    VcdWriter vcd(path);
    for (int s = 0; s < 3; ++s) vcd.addSignal("s" + std::to_string(s), 1);
    for (int s = 0; s < 3; ++s) vcd.change(s, 0, 0);
    std::vector<std::uint64_t> levelAt(count + 1, 0);
    for (int i = 1; i <= count; ++i) levelAt[i] = (i / 3) % 2 == 0 ? 1 : 0;  // signal i % 3's level at i
    for (const auto& [time, signal] : reports) vcd.change(signal, time, levelAt[time / kMicrosecond]);
    vcd.close((count + 1) * kMicrosecond);
  }
  std::string expected;
  std::vector<std::uint64_t> shown(3, 0);
  for (int i = 1; i <= count; ++i) {
    const std::uint64_t level = (i / 3) % 2 == 0 ? 1 : 0;
    if (shown[i % 3] == level) continue;
    shown[i % 3] = level;
    expected += "#" + std::to_string(i * kMicrosecond) + "\n" + std::to_string(level) + static_cast<char>('!' + i % 3) + "\n";
  }
  expected += "#" + std::to_string((count + 1) * kMicrosecond) + "\n";
  const std::string text = slurp(path);
  const std::size_t body = text.find("$end\n", text.find("$dumpvars")) + 5;
  EXPECT_EQ(text.substr(body), expected);
}

TEST(VcdWriterTest, FileErrorsNameThePathAndTheReason) {
  try {
    VcdWriter vcd("/nonexistent-dir/trace.vcd");
    FAIL() << "opened a file in a directory that does not exist";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot open VCD file /nonexistent-dir/trace.vcd: No such file or directory");
  }
  VcdWriter full("/dev/full");
  full.addSignal("GPB1", 1);
  try {
    full.close(100);
    FAIL() << "a write to a full device succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "cannot write VCD file /dev/full: No space left on device");
  }
}

TEST(VcdWriterTest, MisuseIsRefusedWithTheOffendingValue) {
  VcdWriter vcd(tempPath("vcd_misuse.vcd"));
  EXPECT_THROW(vcd.addSignal("wide", 65), std::invalid_argument);
  EXPECT_THROW(vcd.addSignal("two words", 1), std::invalid_argument);
  const int mode = vcd.addSignal("core_mode", 5);
  try {
    vcd.change(mode, 0, 0x20);
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_NE(std::string(e.what()).find("value 0x20 does not fit the 5 bits of core_mode"), std::string::npos);
  }
  EXPECT_THROW(vcd.change(7, 0, 0), std::out_of_range);
  vcd.change(mode, 0, 0x1F);
  EXPECT_THROW(vcd.addSignal("late", 1), std::logic_error);
}

}  // namespace
}  // namespace s3c2440
