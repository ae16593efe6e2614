// Secrets (tokens): the desktop's Secret Service when a session bus offers one, otherwise a 0600
// file beside the preferences. Never in the preferences file and never in a log.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual std::optional<std::string> get(std::string_view key) = 0;
  virtual void set(std::string_view key, std::string_view secret) = 0;
  virtual void remove(std::string_view key) = 0;

  // The store for a preferences domain, made once per domain: the Secret Service if one answers on
  // the session bus (every call bounded in time), else the file <domain folder>/secrets.json.
  static SecretStore& forDomain(std::string_view domain);

  // Whether forDomain(domain) chose the Secret Service.
  static bool usesSecretService(std::string_view domain);
};

}  // namespace platform
