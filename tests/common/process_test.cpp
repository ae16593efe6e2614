#include "common/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace {

// The numbers are kept, so a child of fork must not inherit its parent's: the lock and the journal
// it holds tell their owner by them.
TEST(ProcessIdentity, EachThreadAndEachChildOfForkHasItsOwn) {
  EXPECT_EQ(common::processID(), ::getpid());
  EXPECT_EQ(common::threadID(), ::gettid());
  pid_t other = 0;
  std::thread([&] { other = common::threadID(); }).join();
  EXPECT_NE(other, common::threadID());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const bool own = common::processID() == ::getpid() && common::threadID() == ::gettid();
    ::_exit(own ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child took its parent's numbers";
  EXPECT_EQ(common::processID(), ::getpid());
}

}  // namespace
