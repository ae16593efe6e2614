/*
 * Finds the base folder of one XDG kind. ruleFor gives the kind's variable and its fallback under
 * the home folder. base tries the variable and otherwise joins that fallback to the folder home
 * finds.
 */
#include "common/xdg.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace common::xdg {
namespace {

struct Rule {
  const char* variable;
  const char* underHome;
};

Rule ruleFor(Kind kind) {
  switch (kind) {
    case Kind::config:
      return {"XDG_CONFIG_HOME", ".config"};
    case Kind::state:
      return {"XDG_STATE_HOME", ".local/state"};
    case Kind::cache:
      return {"XDG_CACHE_HOME", ".cache"};
    case Kind::data:
      // data breaks to the return below, which also catches a Kind value outside the enumerators.
      break;
  }
  return {"XDG_DATA_HOME", ".local/share"};
}

std::optional<std::filesystem::path> home() {
  // A relative or empty HOME is passed over for the password entry, e.g. HOME=home/me is ignored.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  // A missing entry, a null pw_dir or a relative one all lead to none.
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir && entry->pw_dir[0] == '/') {
    return entry->pw_dir;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> base(Kind kind) {
  const Rule rule = ruleFor(kind);
  if (const char* value = std::getenv(rule.variable); value != nullptr && value[0] == '/') return value;
  if (auto folder = home()) return *folder / rule.underHome;
  return std::nullopt;
}

}  // namespace common::xdg
