// A file written in the background holds what was written, in order, as
// one written in line does; a header patched in place lands where it
// belongs; a failure the writing thread meets reaches the owner with the
// system's reason; a reader that does not keep up holds the writer back
// rather than letting chunks pile up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "io/output_file.h"
#include "test_files.h"

namespace s3c2440 {
namespace {

// Writes of every size, from a byte to several chunks at once, with
// flushes between some of them and a patched header.
TEST(OutputFileTest, TheBackgroundWritesWhatTheLineWrites) {
  std::mt19937 random(7);
  std::string expected;
  const std::string inLine = tempPath("output_inline"), background = tempPath("output_background");
  OutputFile a("test file", inLine), b("test file", background, OutputFile::Writes::InBackground);
  for (int i = 0; i < 2000; ++i) {
    const std::size_t n = i % 100 == 99 ? 700'000 : random() % 3000;
    std::string piece(n, static_cast<char>('a' + i % 26));
    a.write(piece);
    b.write(piece);
    if (random() % 7 == 0) {
      a.flush();
      b.flush();
    }
    if (i == 1000) {
      EXPECT_TRUE(a.patch(1, "HEAD"));
      EXPECT_TRUE(b.patch(1, "HEAD"));
    }
  }
  a.close();
  b.close();
  const std::string wrote = slurp(background);
  EXPECT_GT(wrote.size(), 10'000'000u);
  EXPECT_EQ(wrote.substr(1, 4), "HEAD");
  EXPECT_TRUE(wrote == slurp(inLine)) << "the background file differs from the one written in line";
}

TEST(OutputFileTest, AFailureInTheBackgroundIsTheOwnersWithItsReason) {
  int failures = 0;
  OutputFile full("VCD file", "/dev/full", OutputFile::Writes::InBackground);
  full.setFailureHandler([&] { ++failures; });
  const std::string chunk(1 << 20, 'x');
  // The thread meets the failure some time after a hand-over; a later
  // write or flush tells the owner.
  for (int i = 0; i < 200 && !full.failed(); ++i) {
    full.write(chunk);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(full.failed());
  EXPECT_EQ(full.error(), "cannot write VCD file /dev/full: No space left on device");
  EXPECT_EQ(failures, 1);
  EXPECT_THROW(full.close(), std::runtime_error);
  EXPECT_EQ(failures, 1);
}

// Into a pipe nobody reads: the writer stops once the pipe's buffer and
// the queue are full, and goes on when the reader takes the bytes, every
// one of them in order.
TEST(OutputFileTest, ASlowReaderHoldsTheWriterBack) {
  const std::string fifo = tempPath("output_fifo");
  std::filesystem::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  std::atomic<bool> reading{false};
  std::thread reader([&] {
    const int fd = open(fifo.c_str(), O_RDONLY);
    while (!reading) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
    close(fd);
  });
  std::atomic<std::size_t> written{0};
  std::thread writer([&] {
    OutputFile out("pipe", fifo, OutputFile::Writes::InBackground);
    for (std::size_t i = 0; i < 4000; ++i) {
      out.write(std::string(16384, static_cast<char>('A' + i % 26)));
      written = (i + 1) * 16384;
    }
    out.close();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // What can be in flight: the pipe's buffer, the queue of chunks, the one being written, the one filling.
  EXPECT_LT(written.load(), (WriterThread::kDepth + 3) * 256 * 1024 + (1 << 20));
  reading = true;
  writer.join();
  reader.join();
  ASSERT_EQ(received.size(), 4000u * 16384);
  for (std::size_t i = 0; i < 4000; ++i)
    ASSERT_EQ(received[i * 16384], static_cast<char>('A' + i % 26)) << "chunk " << i;
  std::filesystem::remove(fifo);
}

}  // namespace
}  // namespace s3c2440
