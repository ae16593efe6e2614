// The sanitizer build's programs exit cleanly when a library that came with dlopen keeps
// thread-local data, and its leak checker still reports a leak of the program's own.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "host/run_program.h"

namespace {

struct AtExit {
  const char* mode;
  bool leaks;
};

std::ostream& operator<<(std::ostream& out, const AtExit& c) { return out << c.mode; }

class AsanAtExit : public testing::TestWithParam<AtExit> {};

TEST_P(AsanAtExit, ExitsCleanlyUnlessTheProgramItselfLeaks) {
  const AtExit& c = GetParam();
  // No ASAN_OPTIONS from here: the program stands on the defaults it was built with.
  const auto run = testing_host::runProgram(AT_EXIT_PROGRAM, {TLS_LIBRARY, c.mode}, {});
  // The block must sit where the runtime misreads it, or the case proves nothing.
  ASSERT_EQ(run.out, "16\n") << run.err;
  EXPECT_EQ(run.err.find("Tracer caught signal"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("LeakSanitizer has encountered a fatal error"), std::string::npos) << run.err;
  if (c.leaks) {
    EXPECT_NE(run.exitStatus, 0);
    EXPECT_NE(run.err.find("Direct leak of 77 byte(s) in 1 object(s)"), std::string::npos) << run.err;
    // The block held by the library's thread-local data is reachable, not leaked.
    EXPECT_EQ(run.err.find("100 byte(s)"), std::string::npos) << run.err;
  } else {
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, AsanAtExit, testing::Values(AtExit{"clean", false}, AtExit{"leak", true}),
                         [](const auto& info) { return std::string(info.param.mode); });

}  // namespace
