// Where the program looks for the bundle it is shipped with: in a build and in an installed tree.
#include "host/core/bundle_loader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "host/run_program.h"

namespace {

namespace fs = std::filesystem;

TEST(ShippedBundle, BesideTheProgramInABuildElseInTheInstalledTreesLibraryFolder) {
  struct Case {
    const char* name;
    bool beside;
    bool installed;
    const char* expected;
  };
  const Case cases[] = {
      {"a build", true, false, "bin/Plinthmark.plugin"},
      {"an installed tree", false, true, "lib/plinthmark/Plinthmark.plugin"},
      {"both: the one beside wins", true, true, "bin/Plinthmark.plugin"},
      // Named in the error the user reads: where an installation keeps it.
      {"neither", false, false, "lib/plinthmark/Plinthmark.plugin"},
  };
  for (const Case& c : cases) {
    testing_host::ScratchDir tree;
    fs::create_directories(tree.path() / "bin");
    if (c.beside) fs::create_directories(tree.path() / "bin" / "Plinthmark.plugin");
    if (c.installed) fs::create_directories(tree.path() / "lib" / "plinthmark" / "Plinthmark.plugin");
    EXPECT_EQ(host::PluginBundle::shippedBundle(tree.path() / "bin"), tree.path() / c.expected) << c.name;
  }
}

TEST(ShippedBundle, AFileNamedLikeTheBundleIsNotTheBundle) {
  testing_host::ScratchDir tree;
  fs::create_directories(tree.path() / "bin");
  std::ofstream(tree.path() / "bin" / "Plinthmark.plugin") << "not a folder";
  EXPECT_EQ(host::PluginBundle::shippedBundle(tree.path() / "bin"),
            tree.path() / "lib" / "plinthmark" / "Plinthmark.plugin");
}

}  // namespace
