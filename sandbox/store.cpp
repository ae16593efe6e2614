/*
 * Keeps the sandbox's state in one SQLite database in the data folder, with uploaded media files
 * in an owner-only media subfolder beside it. Each method that touches the database runs its
 * statements inside a db_ transaction, so every check-then-write happens as one unit. Tokens and
 * authorization codes are stored only as SHA-256 hex digests: callers hold the plain value, and
 * each lookup hashes what it is given. Redeeming a code gives the code and its tokens a shared
 * chain id, which lets a replayed code, a reused rotated refresh token or a revoked refresh token
 * end every token of that session at once. Media creation is idempotent per key, and the staged
 * upload is moved into place inside the same transaction.
 */
#include "sandbox/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>

#include "sandbox/wire.h"

namespace sandbox {
namespace {

// Every statement uses IF NOT EXISTS, so the constructor can run the schema on each start against
// an existing database. media.idempotency_key is UNIQUE, so one key can never yield two items;
// portfolio_media.media_id is UNIQUE, so an item is linked to at most one portfolio. Token rows
// with a NULL expires_at, which personal and refresh tokens get, never expire by time; chain
// groups one OAuth session and is indexed for the revoke-by-chain updates.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS portfolios(
  id TEXT PRIMARY KEY,
  position INTEGER NOT NULL,
  name TEXT,
  slug TEXT,
  confidential INTEGER);
CREATE TABLE IF NOT EXISTS media(
  id TEXT PRIMARY KEY,
  idempotency_key TEXT NOT NULL UNIQUE,
  portfolio_id TEXT NOT NULL,
  attached INTEGER NOT NULL,
  title TEXT,
  filename TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  reply TEXT NOT NULL,
  created_at REAL NOT NULL);
CREATE TABLE IF NOT EXISTS portfolio_media(
  id TEXT PRIMARY KEY,
  portfolio_id TEXT NOT NULL REFERENCES portfolios(id),
  media_id TEXT NOT NULL UNIQUE REFERENCES media(id));
CREATE TABLE IF NOT EXISTS tokens(
  hash TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  client_id TEXT,
  scope TEXT NOT NULL,
  chain TEXT,
  expires_at REAL,
  revoked INTEGER NOT NULL DEFAULT 0,
  rotated INTEGER NOT NULL DEFAULT 0,
  created_at REAL NOT NULL);
CREATE INDEX IF NOT EXISTS tokens_chain ON tokens(chain);
CREATE TABLE IF NOT EXISTS codes(
  hash TEXT PRIMARY KEY,
  client_id TEXT NOT NULL,
  redirect_uri TEXT NOT NULL,
  challenge TEXT NOT NULL,
  scope TEXT NOT NULL,
  expires_at REAL NOT NULL,
  used INTEGER NOT NULL DEFAULT 0,
  chain TEXT);
)sql";

// The scope every personal access token receives; it is the same list as kSupportedScopes.
constexpr const char* kAllScopes = "media:read media:write portfolios:read portfolios:write";

// A portfolio row inserted into an empty database; a null name and confidential -1 are stored as
// SQL NULL, so readPortfolio yields absent optionals for them.
struct Seed {
  const char* id;
  const char* name;
  const char* slug;
  int confidential;  // -1: not stated
};

// A confidential one, one whose slug equals its name, one without a name.
constexpr Seed kSeeds[] = {
    {"pf_9f3c2a71d4e8", "Landscapes", "landscapes", 0},
    {"pf_4b8e0d6c1a27", "Client proofs", "client-proofs", 1},
    {"pf_c27a5e90b3f1", "Street", "Street", -1},
    {"pf_71d0f4e8a6c9", nullptr, "untitled-2024", -1},
};

// Splits a space-separated scope on whitespace into a sorted, de-duplicated set, so std::includes
// can compare scopes regardless of order: "b a a" becomes {a, b}, and an empty string gives an
// empty set.
std::set<std::string> scopeSet(std::string_view scope) {
  std::set<std::string> out;
  std::istringstream in{std::string(scope)};
  for (std::string word; in >> word;) out.insert(word);
  return out;
}

// The text stored in tokens.kind, which authenticate, rotateRefreshToken and revoke compare
// against.
const char* kindName(TokenKind kind) {
  switch (kind) {
    case TokenKind::personal:
      return "pat";
    case TokenKind::access:
      return "access";
    case TokenKind::refresh:
      return "refresh";
  }
  return "";
}

// The invalid_grant outcome used for every refusal in redeemCode and rotateRefreshToken except a
// scope that is too broad.
GrantOutcome failure(std::string description) { return {std::nullopt, "invalid_grant", std::move(description)}; }

// Creates the folder and any missing parents, throwing std::system_error if that fails, then sets
// mode 0700 so only the owner can list or enter it.
void makeDirectory(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw std::system_error(ec, "cannot create " + dir.string());
  ::chmod(dir.c_str(), 0700);
}

}  // namespace

// The database file lives in the data folder, so the comma expression in db_'s initializer creates
// that folder before the database opens; mediaDir_ is declared first and so is set before db_.
Store::Store(const std::filesystem::path& dataDir)
    : mediaDir_(dataDir / "media"), db_((makeDirectory(dataDir), dataDir / "sandbox.sqlite3")) {
  makeDirectory(mediaDir_);
  db_.transaction([&] {
    db_.exec(kSchema);
    // Seeds only an empty portfolios table, so a restart keeps the rows already there.
    if (db_.prepare("SELECT 1 FROM portfolios LIMIT 1").step()) return;
    int position = 0;
    for (const auto& seed : kSeeds) {
      auto insert = db_.prepare("INSERT INTO portfolios(id, position, name, slug, confidential) VALUES(?,?,?,?,?)");
      // position records the array order, which portfolios() sorts by: the four seeds get 0, 1, 2
      // and 3.
      insert.bind(1, std::string_view(seed.id)).bind(2, std::int64_t{position++});
      if (seed.name)
        insert.bind(3, std::string_view(seed.name));
      else
        insert.bindNull(3);
      insert.bind(4, std::string_view(seed.slug));
      if (seed.confidential >= 0)
        insert.bind(5, std::int64_t{seed.confidential});
      else
        insert.bindNull(5);
      insert.step();
    }
  });
}

// The plain token is returned once and only its digest is stored, so it cannot be read back later;
// with no expires_at it never expires, and revoke leaves it alone.
std::string Store::createPersonalAccessToken(double now) {
  std::string token = "plmk_pat_" + randomToken(32);
  db_.transaction([&] {
    db_.prepare("INSERT INTO tokens(hash, kind, scope, created_at) VALUES(?, 'pat', ?, ?)")
        .bind(1, sha256Hex(token))
        .bind(2, std::string_view(kAllScopes))
        .bind(3, now)
        .step();
  });
  return token;
}

// A revoked row is refused first. A personal token is accepted whatever its expires_at; an access
// token only while now is before expires_at; a refresh token never, so it cannot serve as a
// bearer.
std::optional<Bearer> Store::authenticate(std::string_view token, double now) {
  return db_.transaction([&]() -> std::optional<Bearer> {
    auto row = db_.prepare("SELECT kind, scope, expires_at, revoked FROM tokens WHERE hash = ?");
    row.bind(1, sha256Hex(token));
    if (!row.step() || row.integer(3) != 0) return std::nullopt;
    std::string kind = row.text(0);
    if (kind == "pat") return Bearer{TokenKind::personal, row.text(1)};
    // Equal counts as expired: with expires_at 4600, now 4599.9 passes and 4600 fails.
    if (kind == "access" && now < row.real(2)) return Bearer{TokenKind::access, row.text(1)};
    return std::nullopt;
  });
}

// Setting expires_at to now makes authenticate refuse the token at once, since it needs now <
// expires_at. The expires_at > now condition leaves an already expired token's earlier time as it
// was.
void Store::expireAccessToken(std::string_view token, double now) {
  db_.transaction([&] {
    db_.prepare("UPDATE tokens SET expires_at = ? WHERE hash = ? AND kind = 'access' AND expires_at > ?")
        .bind(1, now)
        .bind(2, sha256Hex(token))
        .bind(3, now)
        .step();
  });
}

// Stored with used 0 and no chain; redeemCode fills both in. Only the caller ever sees the plain
// code.
std::string Store::issueCode(const PendingCode& pending, double expiresAt) {
  std::string code = randomToken(32);
  db_.transaction([&] {
    db_.prepare("INSERT INTO codes(hash, client_id, redirect_uri, challenge, scope, expires_at) VALUES(?,?,?,?,?,?)")
        .bind(1, sha256Hex(code))
        .bind(2, std::string_view(pending.clientId))
        .bind(3, std::string_view(pending.redirectUri))
        .bind(4, std::string_view(pending.challenge))
        .bind(5, std::string_view(pending.scope))
        .bind(6, expiresAt)
        .step();
  });
  return code;
}

// Runs inside its caller's transaction and writes two rows under the same chain: an access token
// expiring after accessTtl and a refresh token with no expiry. With now 1000 and accessTtl 3600,
// the access token is valid until 4600.
Grant Store::issueGrant(std::string_view clientId, std::string_view scope, std::string_view chain, double now,
                        double accessTtl) {
  Grant grant{"plmk_at_" + randomToken(32), "plmk_rt_" + randomToken(32), std::string(scope)};
  auto insert = [&](TokenKind kind, const std::string& token, std::optional<double> expiresAt) {
    auto stmt = db_.prepare(
        "INSERT INTO tokens(hash, kind, client_id, scope, chain, expires_at, created_at) VALUES(?,?,?,?,?,?,?)");
    stmt.bind(1, sha256Hex(token)).bind(2, std::string_view(kindName(kind))).bind(3, clientId).bind(4, scope);
    stmt.bind(5, chain);
    if (expiresAt)
      stmt.bind(6, *expiresAt);
    else
      stmt.bindNull(6);
    stmt.bind(7, now).step();
  };
  insert(TokenKind::access, grant.accessToken, now + accessTtl);
  insert(TokenKind::refresh, grant.refreshToken, std::nullopt);
  return grant;
}

// Checks in a fixed order: unknown, already used, expired, wrong client, wrong redirect URI,
// failed PKCE. Every check after the used flag is written runs on an already consumed code.
GrantOutcome Store::redeemCode(std::string_view code, std::string_view clientId, std::string_view redirectUri,
                               std::string_view verifier, double now, double accessTtl) {
  return db_.transaction([&]() -> GrantOutcome {
    const std::string hash = sha256Hex(code);
    auto row = db_.prepare(
        "SELECT client_id, redirect_uri, challenge, scope, expires_at, used, chain FROM codes WHERE hash = ?");
    row.bind(1, hash);
    if (!row.step()) return failure("The authorization code is not valid.");
    if (row.integer(5) != 0) {
      // A second use means the code leaked: end whatever the first use obtained.
      if (auto chain = row.optionalText(6))
        db_.prepare("UPDATE tokens SET revoked = 1 WHERE chain = ?").bind(1, std::string_view(*chain)).step();
      return failure("The authorization code has already been used.");
    }
    // One attempt per code, so a verifier cannot be guessed at leisure.
    db_.prepare("UPDATE codes SET used = 1 WHERE hash = ?").bind(1, hash).step();
    // A late code is still used up by this attempt; now equal to expires_at already counts as
    // expired.
    if (now >= row.real(4)) return failure("The authorization code has expired.");
    if (row.text(0) != clientId) return failure("The authorization code was issued to another client.");
    if (row.text(1) != redirectUri) return failure("The redirect_uri does not match the authorization request.");
    if (!pkceS256Matches(verifier, row.text(2))) return failure("PKCE verification failed.");
    // The new chain id is saved on the code row, so a later replay of this code can find and
    // revoke the tokens issued now.
    std::string chain = randomHex(16);
    db_.prepare("UPDATE codes SET chain = ? WHERE hash = ?").bind(1, std::string_view(chain)).bind(2, hash).step();
    return {issueGrant(clientId, row.text(3), chain, now, accessTtl), {}, {}};
  });
}

// Only a refresh row qualifies, so an access token sent here is reported as not valid. Because
// issueGrant reuses the chain, revoking it on a reused token also ends the pair issued at that
// token's earlier rotation.
GrantOutcome Store::rotateRefreshToken(std::string_view refreshToken, std::string_view clientId,
                                       const std::optional<std::string>& scope, double now, double accessTtl) {
  return db_.transaction([&]() -> GrantOutcome {
    const std::string hash = sha256Hex(refreshToken);
    auto row = db_.prepare("SELECT kind, client_id, scope, chain, revoked, rotated FROM tokens WHERE hash = ?");
    row.bind(1, hash);
    if (!row.step() || row.text(0) != "refresh") return failure("The refresh token is not valid.");
    if (row.integer(4) != 0) return failure("The refresh token has been revoked.");
    const std::string chain = row.text(3);
    if (row.integer(5) != 0) {
      // A rotated token coming back means two holders: revoke the whole session.
      db_.prepare("UPDATE tokens SET revoked = 1 WHERE chain = ?").bind(1, std::string_view(chain)).step();
      return failure("The refresh token has already been used; the session has been revoked.");
    }
    if (row.text(1) != clientId) return failure("The refresh token was issued to another client.");
    std::string granted = row.text(2);
    // A requested scope must be non-empty and within the granted one: with "media:read
    // media:write" granted, "media:read" gives a narrower new pair, while "portfolios:read" or ""
    // gives invalid_scope. Without a request, the old scope carries over.
    if (scope) {
      auto have = scopeSet(granted), want = scopeSet(*scope);
      if (want.empty() || !std::includes(have.begin(), have.end(), want.begin(), want.end()))
        return {std::nullopt, "invalid_scope", "The requested scope exceeds the granted scope."};
      granted = *scope;
    }
    // Marked only after every check passes, so a wrong client or too broad a scope leaves the
    // token usable.
    db_.prepare("UPDATE tokens SET rotated = 1 WHERE hash = ?").bind(1, hash).step();
    return {issueGrant(clientId, granted, chain, now, accessTtl), {}, {}};
  });
}

// A refresh token's chain is read from its row and every row sharing it is revoked, including
// access tokens from earlier rotations; an access token is revoked by its own digest only.
void Store::revoke(std::string_view token) {
  db_.transaction([&] {
    const std::string hash = sha256Hex(token);
    auto row = db_.prepare("SELECT kind, chain FROM tokens WHERE hash = ?");
    row.bind(1, hash);
    if (!row.step()) return;
    std::string kind = row.text(0);
    if (kind == "refresh")
      db_.prepare("UPDATE tokens SET revoked = 1 WHERE chain = ?").bind(1, row.text(1)).step();
    else if (kind == "access")
      db_.prepare("UPDATE tokens SET revoked = 1 WHERE hash = ?").bind(1, hash).step();
  });
}

namespace {
// Expects the columns id, name, slug, confidential, as both portfolio queries select them; NULL
// confidential stays absent, and any non-zero value is true.
Portfolio readPortfolio(Statement& row) {
  Portfolio p{row.text(0), row.optionalText(1), row.optionalText(2), std::nullopt};
  if (!row.isNull(3)) p.confidential = row.integer(3) != 0;
  return p;
}
}  // namespace

std::vector<Portfolio> Store::portfolios() {
  return db_.transaction([&] {
    std::vector<Portfolio> out;
    auto row = db_.prepare("SELECT id, name, slug, confidential FROM portfolios ORDER BY position");
    while (row.step()) out.push_back(readPortfolio(row));
    return out;
  });
}

std::optional<Portfolio> Store::portfolio(std::string_view id) {
  return db_.transaction([&]() -> std::optional<Portfolio> {
    auto row = db_.prepare("SELECT id, name, slug, confidential FROM portfolios WHERE id = ?");
    row.bind(1, id);
    if (!row.step()) return std::nullopt;
    return readPortfolio(row);
  });
}

// A replayed key returns the stored reply with created false, whatever portfolio, title or file
// accompany it. A new key always creates the media row, even for an unknown portfolio: the row
// keeps the requested portfolio_id with attached 0, and the reply carries the attach error and
// code instead of portfolio ids.
Store::CreateOutcome Store::createMedia(std::string_view idempotencyKey, std::string_view portfolioId,
                                        const std::optional<std::string>& title, std::string_view filename,
                                        std::int64_t size, std::string_view sha256,
                                        const std::filesystem::path& stagedFile, double now) {
  auto outcome = db_.transaction([&]() -> CreateOutcome {
    auto existing = db_.prepare("SELECT reply FROM media WHERE idempotency_key = ?");
    existing.bind(1, idempotencyKey);
    if (existing.step()) return {existing.text(0), false};

    auto found = db_.prepare("SELECT 1 FROM portfolios WHERE id = ?");
    found.bind(1, portfolioId);
    const bool attached = found.step();

    const std::string id = "med_" + randomHex(10);
    nlohmann::json reply = {{"id", id}};
    std::optional<std::string> portfolioMediaId;
    if (attached) {
      portfolioMediaId = "pm_" + randomHex(10);
      reply["portfolio_id"] = portfolioId;
      reply["portfolio_media_id"] = *portfolioMediaId;
    } else {
      reply["portfolio_attach_error"] = "Portfolio not found.";
      reply["portfolio_attach_code"] = "portfolio_not_found";
    }
    // Serialized once and stored, so every replay of this key returns exactly these bytes.
    const std::string replyText = reply.dump();
    db_.prepare(
           "INSERT INTO media(id, idempotency_key, portfolio_id, attached, title, filename, size, sha256, reply, "
           "created_at) VALUES(?,?,?,?,?,?,?,?,?,?)")
        .bind(1, std::string_view(id))
        .bind(2, idempotencyKey)
        .bind(3, portfolioId)
        .bind(4, std::int64_t{attached ? 1 : 0})
        .bind(5, title)
        .bind(6, filename)
        .bind(7, size)
        .bind(8, sha256)
        .bind(9, std::string_view(replyText))
        .bind(10, now)
        .step();
    // Only attached items get a link row; mediaOfPortfolio searches through this table, so
    // unattached items never appear there.
    if (attached)
      db_.prepare("INSERT INTO portfolio_media(id, portfolio_id, media_id) VALUES(?,?,?)")
          .bind(1, std::string_view(*portfolioMediaId))
          .bind(2, portfolioId)
          .bind(3, std::string_view(id))
          .step();
    // Inside the transaction, so that a failed move leaves no record without its file.
    std::filesystem::rename(stagedFile, mediaDir_ / (id + ".jpg"));
    return {replyText, true};
  });
  // Only a replay leaves the staged file in place, so it is deleted here; a created item's file
  // has already been moved.
  if (!outcome.created) {
    std::error_code ignored;
    std::filesystem::remove(stagedFile, ignored);
  }
  return outcome;
}

// Deletes media-folder entries whose names start with .staging-; listing and removal errors are
// absorbed into ec, so a missing folder is simply skipped.
void Store::removeStagedFiles() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(mediaDir_, ec))
    if (entry.path().filename().string().rfind(".staging-", 0) == 0) std::filesystem::remove(entry.path(), ec);
}

// where is spliced into the SQL and holds at most one placeholder; arg is bound only when
// non-empty, which is why media() passes two empty strings. The LEFT JOIN keeps unattached items,
// whose link id comes back absent; rowid orders items created at the same time.
std::vector<MediaRecord> Store::queryMedia(std::string_view where, std::string_view arg) {
  return db_.transaction([&] {
    std::vector<MediaRecord> out;
    std::string sql =
        "SELECT m.id, m.portfolio_id, m.attached, pm.id, m.title, m.filename, m.size, m.sha256, m.idempotency_key "
        "FROM media m LEFT JOIN portfolio_media pm ON pm.media_id = m.id " +
        std::string(where) + " ORDER BY m.created_at, m.rowid";
    auto row = db_.prepare(sql);
    if (!arg.empty()) row.bind(1, arg);
    while (row.step()) {
      // Fields follow MediaRecord's declaration order, matching the selected columns one for one.
      out.push_back({row.text(0), row.text(1), row.integer(2) != 0, row.optionalText(3), row.optionalText(4),
                     row.text(5), row.integer(6), row.text(7), row.text(8)});
    }
    return out;
  });
}

std::vector<MediaRecord> Store::media() { return queryMedia("", ""); }

std::vector<MediaRecord> Store::mediaOfPortfolio(std::string_view portfolioId) {
  return queryMedia("WHERE pm.portfolio_id = ?", portfolioId);
}

// m.id is the primary key, so at most one record matches.
std::optional<MediaRecord> Store::mediaById(std::string_view id) {
  auto found = queryMedia("WHERE m.id = ?", id);
  if (found.empty()) return std::nullopt;
  return found.front();
}

}  // namespace sandbox
