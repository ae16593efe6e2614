/*
 * Tests common::xdg::base, which takes each kind's base folder from its XDG variable, else from
 * HOME plus the kind's fixed subfolder, else from the password database's home. Each case sets the
 * kind's variable and HOME through Environment. Environment puts both back when the loop iteration
 * ends, so cases neither see one another's values nor leave them behind.
 */
#include "common/xdg.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace {

using common::xdg::Kind;

// Sets or unsets the variables of one case, and puts back what was there.
class Environment {
 public:
  // Only the first set of a name records the value it replaces, so the destructor restores what
  // the process had and not an in-between value; nullopt stands for unset.
  void set(const char* name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The home the expected fallback paths are built on; it is read once, before any case changes the
// environment.
std::string passwordHome() { return ::getpwuid(::getuid())->pw_dir; }

TEST(XDGFolders, OneRuleForEveryKind) {
  struct Case {
    Kind kind;
    const char* variable;
    std::optional<std::string> value;
    std::optional<std::string> home;
    std::string expected;
  };
  const std::string fallback = passwordHome();
  // An empty or relative variable is treated like an unset one, and the same holds for HOME.
  const Case cases[] = {
      {Kind::config, "XDG_CONFIG_HOME", "/x/config", "/home/a", "/x/config"},
      {Kind::config, "XDG_CONFIG_HOME", std::nullopt, "/home/a", "/home/a/.config"},
      // A relative variable is ignored, as the base directory rules say.
      {Kind::config, "XDG_CONFIG_HOME", "relative/config", "/home/a", "/home/a/.config"},
      {Kind::config, "XDG_CONFIG_HOME", "", "/home/a", "/home/a/.config"},
      {Kind::state, "XDG_STATE_HOME", "/x/state", "/home/a", "/x/state"},
      {Kind::state, "XDG_STATE_HOME", std::nullopt, "/home/a", "/home/a/.local/state"},
      {Kind::cache, "XDG_CACHE_HOME", std::nullopt, "/home/a", "/home/a/.cache"},
      {Kind::data, "XDG_DATA_HOME", std::nullopt, "/home/a", "/home/a/.local/share"},
      // Without a usable HOME, the home the password database gives.
      {Kind::state, "XDG_STATE_HOME", std::nullopt, std::nullopt, fallback + "/.local/state"},
      {Kind::config, "XDG_CONFIG_HOME", std::nullopt, "not/absolute", fallback + "/.config"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so each case's variables are restored before the next case sets
    // its own.
    Environment environment;
    environment.set(c.variable, c.value);
    environment.set("HOME", c.home);
    EXPECT_EQ(common::xdg::base(c.kind), std::filesystem::path(c.expected))
        << c.variable << "=" << c.value.value_or("(unset)") << " HOME=" << c.home.value_or("(unset)");
  }
}

}  // namespace
