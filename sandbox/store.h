// The sandbox's state: portfolios, media, tokens and authorization codes in SQLite, media files
// beside it. Tokens and codes are kept only as SHA-256 digests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/database.h"

namespace sandbox {

struct Portfolio {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> slug;
  std::optional<bool> confidential;
};

struct MediaRecord {
  std::string id;
  std::string portfolioId;  // as requested
  bool attached = false;
  std::optional<std::string> portfolioMediaId;
  std::optional<std::string> title;
  std::string filename;
  std::int64_t size = 0;
  std::string sha256;
  std::string idempotencyKey;
};

enum class TokenKind { personal, access, refresh };

struct Bearer {
  TokenKind kind;
  std::string scope;
};

struct Grant {
  std::string accessToken;
  std::string refreshToken;
  std::string scope;
};

// A token-endpoint outcome: a grant, or the OAuth error and its description.
struct GrantOutcome {
  std::optional<Grant> grant;
  std::string error;
  std::string description;
};

struct PendingCode {
  std::string clientId;
  std::string redirectUri;
  std::string challenge;
  std::string scope;
};

class Store {
 public:
  explicit Store(const std::filesystem::path& dataDir);

  const std::filesystem::path& mediaDir() const { return mediaDir_; }
  // Uploads staged by a sandbox that was killed mid-upload; only the serving process calls this.
  void removeStagedFiles();

  std::string createPersonalAccessToken(double now);
  std::optional<Bearer> authenticate(std::string_view token, double now);
  // Makes an OAuth access token stale at once; other kinds are left alone.
  void expireAccessToken(std::string_view token, double now);

  std::string issueCode(const PendingCode& pending, double expiresAt);
  GrantOutcome redeemCode(std::string_view code, std::string_view clientId, std::string_view redirectUri,
                          std::string_view verifier, double now, double accessTtl);
  GrantOutcome rotateRefreshToken(std::string_view refreshToken, std::string_view clientId,
                                  const std::optional<std::string>& scope, double now, double accessTtl);
  // Revoking a refresh token ends its whole chain; an access token ends alone. Unknown tokens and
  // personal access tokens are ignored.
  void revoke(std::string_view token);

  std::vector<Portfolio> portfolios();
  std::optional<Portfolio> portfolio(std::string_view id);

  struct CreateOutcome {
    std::string reply;  // the JSON record, the same bytes for every replay of a key
    bool created = false;
  };
  // Moves `stagedFile` into the media folder when a new item is created, and deletes it otherwise.
  CreateOutcome createMedia(std::string_view idempotencyKey, std::string_view portfolioId,
                            const std::optional<std::string>& title, std::string_view filename, std::int64_t size,
                            std::string_view sha256, const std::filesystem::path& stagedFile, double now);
  std::vector<MediaRecord> media();
  std::vector<MediaRecord> mediaOfPortfolio(std::string_view portfolioId);
  std::optional<MediaRecord> mediaById(std::string_view id);

 private:
  Grant issueGrant(std::string_view clientId, std::string_view scope, std::string_view chain, double now,
                   double accessTtl);
  std::vector<MediaRecord> queryMedia(std::string_view where, std::string_view arg);

  std::filesystem::path mediaDir_;
  Database db_;
};

}  // namespace sandbox
