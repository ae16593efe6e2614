// Secrets (tokens): the desktop's Secret Service when the session bus has one, otherwise a 0600
// file beside the preferences. Never in the preferences file and never in a log.
//
// One secret lives in one store. The file is the store only where no Secret Service exists on the
// session bus; a Secret Service that is there but locked, failing or slow is an error the user
// reads, never a reason to write the secret somewhere else.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A store that cannot answer; its text is a sentence for the user.
class SecretStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The secret, or nothing when none is stored. Throws SecretStoreError.
  virtual std::optional<std::string> get(std::string_view key) = 0;
  // Throws SecretStoreError, and then nothing was stored.
  virtual void set(std::string_view key, std::string_view secret) = 0;
  // Removes the secret from every place it may be kept. Throws SecretStoreError when a place could
  // not be cleared, after clearing the others.
  virtual void remove(std::string_view key) = 0;
  // Every copy of the secret that can be read, wherever it is kept; never throws, so that whatever
  // can be found is found even when a place cannot answer.
  virtual std::vector<std::string> everyCopy(std::string_view key) = 0;

  // The store for a preferences domain, made once per domain: the Secret Service if the session
  // bus has one (running or startable; every call bounded in time), else the file
  // <domain folder>/secrets.json.
  static SecretStore& forDomain(std::string_view domain);

  // Whether forDomain(domain) chose the Secret Service.
  static bool usesSecretService(std::string_view domain);
};

}  // namespace platform
