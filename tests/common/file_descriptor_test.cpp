/*
 * Tests the descriptor owner, the pipe opener, writeAll and ScopeGuard against real kernel
 * descriptors. FileDescriptor owns one raw number and closes it when it goes, or when another
 * owner is move-assigned over it. release() and moves hand that number on without closing it.
 * Pipe::open gives a read end and a write end as two owners, both close-on-exec, and converts to
 * false on failure. isOpen asks the kernel whether a number is still live, which is how each test
 * sees a close happen.
 */
#include "common/file_descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>

#include "common/scope_guard.h"

namespace {

// fcntl(F_GETFD) returns -1 for a number that is not open, so this checks liveness without
// changing the descriptor.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FileDescriptor, ClosesWhatItOwnsOnceWhenItGoes) {
  int raw = -1;
  {
    common::FileDescriptor fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    raw = fd.get();
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));
}

TEST(FileDescriptor, MovingHandsOwnershipOver) {
  common::FileDescriptor first(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int raw = first.get();
  common::FileDescriptor second(std::move(first));
  // A moved-from owner holds nothing and converts to false.
  EXPECT_FALSE(first);
  EXPECT_EQ(second.get(), raw);

  common::FileDescriptor third(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int replaced = third.get();
  third = std::move(second);
  EXPECT_FALSE(isOpen(replaced)) << "the descriptor it held before is closed";
  EXPECT_EQ(third.get(), raw);
  EXPECT_TRUE(isOpen(raw));
  third = std::move(third);
  EXPECT_TRUE(isOpen(raw)) << "moving onto itself keeps it";
}

TEST(FileDescriptor, ReleaseGivesItUpAndCloseReportsTheOutcome) {
  common::FileDescriptor fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // release() returns the number and stops owning it, so the descriptor stays open while fd is
  // empty.
  const int raw = fd.release();
  EXPECT_FALSE(fd);
  EXPECT_TRUE(isOpen(raw));
  EXPECT_TRUE(fd.close()) << "closing nothing succeeds";

  // The released number gets a new owner; close() returns true when close(2) succeeds, and leaves
  // the owner empty.
  common::FileDescriptor again(raw);
  EXPECT_TRUE(again.close());
  EXPECT_FALSE(again);
  EXPECT_FALSE(isOpen(raw));
  // A number that was never open: close(2) fails, and the owner says so.
  common::FileDescriptor bogus(raw);
  EXPECT_FALSE(bogus.close());
}

TEST(FileDescriptor, PipeEndsCarryBytesAndCloseOnExec) {
  auto pipe = common::Pipe::open();
  ASSERT_TRUE(pipe);
  EXPECT_TRUE(::fcntl(pipe.read.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(pipe.write.get(), F_GETFD) & FD_CLOEXEC);
  ASSERT_EQ(::write(pipe.write.get(), "x", 1), 1);
  // Closing the only write end is what lets the second read return 0 for end of file instead of
  // blocking.
  pipe.write.reset();
  char byte = 0;
  EXPECT_EQ(::read(pipe.read.get(), &byte, 1), 1);
  EXPECT_EQ(byte, 'x');
  EXPECT_EQ(::read(pipe.read.get(), &byte, 1), 0) << "the writing end is closed";
}

TEST(WriteAll, WritesMoreThanAPipeTakesAtOnce) {
  auto pipe = common::Pipe::open();
  ASSERT_TRUE(pipe);
  // One MiB does not fit into the pipe at once, so writeAll has to keep writing while the reader
  // thread drains the pipe.
  const std::string bytes(1 << 20, 'p');
  std::string read;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::read(pipe.read.get(), buffer, sizeof buffer)) > 0;) {
      read.append(buffer, static_cast<std::size_t>(n));
    }
  });
  EXPECT_TRUE(common::writeAll(pipe.write.get(), bytes));
  // The reader leaves its loop only at end of file, so the write end must be closed before the
  // join.
  pipe.write.close();
  reader.join();
  EXPECT_EQ(read, bytes);
  // On failure writeAll returns false and leaves errno from the failed write, here EBADF for -1.
  EXPECT_FALSE(common::writeAll(-1, "x"));
  EXPECT_EQ(errno, EBADF);
}

TEST(ScopeGuard, RunsOnEveryWayOutUnlessDismissed) {
  int runs = 0;
  {
    // The callable runs when the guard leaves scope normally and when an exception unwinds past
    // it, but not after dismiss().
    common::ScopeGuard guard([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);
  try {
    common::ScopeGuard guard([&] { ++runs; });
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(runs, 2);
  {
    common::ScopeGuard guard([&] { ++runs; });
    guard.dismiss();
  }
  EXPECT_EQ(runs, 2);
}

}  // namespace
