// The real sandbox binary over HTTP, with plain clients.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include "sandbox/wire.h"
#include "sandbox_process.h"

namespace {

using nlohmann::json;
using sandbox_test::jpeg;
using sandbox_test::multipartBody;
using sandbox_test::SandboxProcess;

const std::string kClientId = "uqhx_lgyugl_4w7z0m35t0v71p30n9p6n0j50q0a8f66";
const std::string kRedirectUri = "http://127.0.0.1:54322/callback";
const std::string kScope = "media:read media:write portfolios:read portfolios:write";
const std::string kPortfolio = "pf_9f3c2a71d4e8";
const char* kForm = "application/x-www-form-urlencoded";

// Percent-encodes every byte except ASCII letters, digits and the characters -._~:/ as %XY with
// uppercase hex. For example "media:read media:write" becomes "media:read%20media:write", and
// kRedirectUri passes through unchanged. A space is never written as "+".
std::string encode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::string_view("-._~:/").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Turns each %XY back into its byte and copies every other character as is, so "+" stays "+"
// rather than becoming a space. A "%" with fewer than two characters after it is copied literally.
std::string decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

using Items = std::vector<std::pair<std::string, std::string>>;

// Joins encoded key=value pairs with "&" in the given order, so a test can drop or replace one
// item and keep the rest in place. For example {{"a","b c"},{"d","e"}} gives "a=b%20c&d=e".
std::string joinQuery(const Items& items) {
  std::string q;
  for (const auto& [k, v] : items) q += (q.empty() ? "" : "&") + encode(k) + "=" + encode(v);
  return q;
}

// The query items of a redirect Location.
std::map<std::string, std::string> locationItems(const std::string& location) {
  // Splits everything after the first "?" on "&" and decodes each side of the first "=". A pair
  // without "=" maps to an empty value, and a repeated key keeps its last value because the map
  // entry is overwritten.
  std::map<std::string, std::string> out;
  auto q = location.find('?');
  if (q == std::string::npos) return out;
  std::stringstream in(location.substr(q + 1));
  for (std::string pair; std::getline(in, pair, '&');) {
    auto eq = pair.find('=');
    out[decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
  }
  return out;
}

// Base64url of the verifier's SHA-256, which is what the server must recompute from code_verifier
// when code_challenge_method is S256.
std::string challengeOf(const std::string& verifier) { return sandbox_test::base64url(sandbox_test::sha256(verifier)); }

std::string newVerifier() {
  // The atomic counter makes every verifier distinct, including those made by several threads at
  // once. For n = 0 the result has 58 characters, all digits, letters or "-._~", so a verifier
  // from one call never matches a challenge from another.
  static std::atomic<int> n{0};
  return "verifier-" + std::to_string(n++) + "-abcdefghijklmnopqrstuvwxyz0123456789._~ABCDEFGH";
}

// The seven authorize parameters in a fixed order. Refusal tests remove one or overwrite its
// value, and an unchanged list is expected to be accepted.
Items authorizeItems(const std::string& challenge, const std::string& state) {
  return {{"response_type", "code"}, {"client_id", kClientId},      {"redirect_uri", kRedirectUri},
          {"scope", kScope},         {"code_challenge", challenge}, {"code_challenge_method", "S256"},
          {"state", state}};
}

// The two tokens of one session, or two empty strings when signIn failed.
struct Tokens {
  std::string access;
  std::string refresh;
};

class SandboxTest : public ::testing::Test {
 protected:
  // The defaults make /oauth/authorize redirect at once with a code, and give access tokens a 300
  // s lifetime that the expiry tests count against. http_ is built from sandbox_, so sandbox_ must
  // stay declared before http_.
  explicit SandboxTest(std::vector<std::string> args = {"--auto-approve", "--access-ttl", "300"})
      : sandbox_(std::move(args)), http_(sandbox_.client()) {}

  // Sends the query exactly as given, which lets tests pass malformed, repeated or extra
  // parameters.
  httplib::Result authorizeRaw(const std::string& query) { return http_.Get("/oauth/authorize?" + query); }

  // Runs the auto-approved authorize step and returns the code from the 302 Location, after
  // checking that the state came back unchanged. The checks are EXPECT rather than ASSERT because
  // ASSERT can only return from a void function; on a transport failure it returns "", which a
  // later exchange then rejects.
  std::string authorize(const std::string& verifier, const std::string& state = "state-1") {
    auto r = authorizeRaw(joinQuery(authorizeItems(challengeOf(verifier), state)));
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 302);
    auto items = locationItems(r->get_header_value("Location"));
    EXPECT_EQ(items["state"], state);
    return items["code"];
  }

  // Redeems a code at the token endpoint as a form post. Passing another redirect lets a test
  // probe that a code is bound to the redirect it was issued for.
  httplib::Result exchange(const std::string& code, const std::string& verifier,
                           const std::string& redirect = kRedirectUri) {
    return http_.Post("/api/oauth/token",
                      joinQuery({{"grant_type", "authorization_code"},
                                 {"code", code},
                                 {"redirect_uri", redirect},
                                 {"client_id", kClientId},
                                 {"code_verifier", verifier}}),
                      kForm);
  }

  // Exchanges a refresh token. Every rotation, replay and revocation check goes through this one
  // form.
  httplib::Result refresh(const std::string& refreshToken) {
    return http_.Post(
        "/api/oauth/token",
        joinQuery({{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}, {"client_id", kClientId}}), kForm);
  }

  // Runs authorize and exchange with a fresh verifier. It yields empty tokens rather than throwing
  // when either step fails, so the caller's own checks report the failure.
  Tokens signIn() {
    std::string verifier = newVerifier();
    auto r = exchange(authorize(verifier), verifier);
    EXPECT_TRUE(r && r->status == 200);
    if (!r || r->status != 200) return {};
    auto body = json::parse(r->body);
    return {body["access_token"], body["refresh_token"]};
  }

  // Returns -1 when no reply arrived, so a transport failure never matches an expected HTTP
  // status.
  int portfoliosStatus(const std::string& bearer) {
    auto r = http_.Get("/api/v1/portfolios", {{"Authorization", "Bearer " + bearer}});
    return r ? r->status : -1;
  }

  // Checks an OAuth error reply: status 400, the given "error" code and a non-empty string
  // error_description. It is void, so ASSERT_TRUE can stop it before dereferencing a missing
  // result.
  static void expectOAuthError(const httplib::Result& r, const std::string& error) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    auto body = json::parse(r->body);
    EXPECT_EQ(body["error"], error);
    EXPECT_TRUE(body["error_description"].is_string() && !body["error_description"].get<std::string>().empty());
  }

  SandboxProcess sandbox_;
  httplib::Client http_;
};

// ---- OAuth ----

TEST_F(SandboxTest, CodeWithTheRightVerifierGivesPrefixedTokensThatOpenTheApi) {
  // Full happy path: the S256 challenge of this verifier is sent at authorize and the verifier
  // itself at exchange.
  std::string verifier = newVerifier();
  auto r = exchange(authorize(verifier), verifier);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  // Token replies must not be cached.
  EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  auto body = json::parse(r->body);
  // rfind(prefix, 0) == 0 is a starts-with test. Each token kind carries its own prefix.
  EXPECT_EQ(body["access_token"].get<std::string>().rfind("plmk_at_", 0), 0u);
  EXPECT_EQ(body["refresh_token"].get<std::string>().rfind("plmk_rt_", 0), 0u);
  // Matches the --access-ttl 300 the fixture starts with.
  EXPECT_EQ(body["expires_in"], 300);
  EXPECT_EQ(body["scope"], kScope);
  EXPECT_EQ(portfoliosStatus(body["access_token"]), 200);
  // A refresh token is not accepted as a bearer on the API.
  EXPECT_EQ(portfoliosStatus(body["refresh_token"]), 401);
}

// The first exchange uses another verifier and fails. The second uses the right verifier with the
// same code and must fail too, so a failed attempt consumes the code.
TEST_F(SandboxTest, WrongVerifierIsRefusedAndTheCodeIsSpent) {
  std::string verifier = newVerifier();
  std::string code = authorize(verifier);
  expectOAuthError(exchange(code, newVerifier()), "invalid_grant");
  expectOAuthError(exchange(code, verifier), "invalid_grant");
}

// Redeeming a code twice fails, and it also revokes the access and refresh tokens from the first,
// successful redemption.
TEST_F(SandboxTest, CodeIsSingleUseAndItsReuseRevokesWhatItGranted) {
  std::string verifier = newVerifier();
  std::string code = authorize(verifier);
  auto first = exchange(code, verifier);
  ASSERT_TRUE(first && first->status == 200);
  auto tokens = json::parse(first->body);
  expectOAuthError(exchange(code, verifier), "invalid_grant");
  EXPECT_EQ(portfoliosStatus(tokens["access_token"]), 401);
  expectOAuthError(refresh(tokens["refresh_token"]), "invalid_grant");
}

// A new code is issued for each probe because any failed exchange spends the code it used.
TEST_F(SandboxTest, CodeIsBoundToItsRedirectUriAndClientAndExpiresAfterAMinute) {
  std::string verifier = newVerifier();
  expectOAuthError(exchange(authorize(verifier), verifier, "http://127.0.0.1:54323/callback"), "invalid_grant");

  // Right code, redirect and verifier, but a client_id the sandbox does not know. This is refused
  // as invalid_client rather than invalid_grant.
  auto otherClient = http_.Post("/api/oauth/token",
                                joinQuery({{"grant_type", "authorization_code"},
                                           {"code", authorize(verifier)},
                                           {"redirect_uri", kRedirectUri},
                                           {"client_id", "someone_else"},
                                           {"code_verifier", verifier}}),
                                kForm);
  expectOAuthError(otherClient, "invalid_client");

  std::string late = authorize(verifier);
  // Moves the sandbox's clock 60 s forward. A code exactly one minute old is already refused.
  sandbox_.admin("POST", "/__admin/clock", {{"advance_seconds", 60}});
  expectOAuthError(exchange(late, verifier), "invalid_grant");
}

// Two kinds of refusal. With a known client and its registered redirect, errors go back to that
// redirect with error, error_description and state. Otherwise the reply is a 400 page with no
// Location, since the redirect cannot be used.
TEST_F(SandboxTest, AuthorizeRefusesBadRequestsByRedirectOrByPage) {
  const std::string challenge = challengeOf(newVerifier());
  // Captures challenge by reference, and cases below is built while it is in scope. It yields the
  // authorize query with one parameter left out.
  auto without = [&](const std::string& name) {
    Items items;
    for (auto& item : authorizeItems(challenge, "s"))
      if (item.first != name) items.push_back(item);
    return joinQuery(items);
  };
  // Yields the authorize query with one value replaced in place, keeping the order of the rest.
  auto with = [&](const std::string& name, const std::string& value) {
    Items items = authorizeItems(challenge, "s");
    for (auto& item : items)
      if (item.first == name) item.second = value;
    return joinQuery(items);
  };
  struct Case {
    std::string name;
    std::string query;
    std::string error;  // empty: an error page without any redirect
  };
  // The last three cases expect a page: an unknown client, an unregistered redirect, and a
  // duplicated code_challenge whose meaning is ambiguous. The "extra parameter" case appends
  // prompt=none to an otherwise valid query.
  const Case cases[] = {
      {"no PKCE method", without("code_challenge_method"), "invalid_request"},
      {"plain PKCE", with("code_challenge_method", "plain"), "invalid_request"},
      {"no challenge", without("code_challenge"), "invalid_request"},
      {"short challenge", with("code_challenge", "abc"), "invalid_request"},
      {"token response type", with("response_type", "token"), "unsupported_response_type"},
      {"no state", without("state"), "invalid_request"},
      {"unknown scope", with("scope", "media:read admin"), "invalid_scope"},
      {"extra parameter", joinQuery(authorizeItems(challenge, "s")) + "&prompt=none", "invalid_request"},
      {"unknown client", with("client_id", "plmk_client_0"), ""},
      {"other redirect", with("redirect_uri", "http://127.0.0.1:9/callback"), ""},
      {"repeated code_challenge", joinQuery(authorizeItems(challenge, "s")) + "&code_challenge=" + challenge, ""},
  };
  for (const auto& c : cases) {
    auto r = authorizeRaw(c.query);
    ASSERT_TRUE(r) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(r->status, 400) << c.name;
      EXPECT_FALSE(r->has_header("Location")) << c.name;
    } else {
      EXPECT_EQ(r->status, 302) << c.name;
      auto items = locationItems(r->get_header_value("Location"));
      // The error redirect must start with the registered redirect followed by "?".
      EXPECT_EQ(r->get_header_value("Location").rfind(kRedirectUri + "?", 0), 0u) << c.name;
      EXPECT_EQ(items["error"], c.error) << c.name;
      EXPECT_FALSE(items["error_description"].empty()) << c.name;
      EXPECT_EQ(items.count("code"), 0u) << c.name;
    }
  }
  // The scope's words joined by "+" are not the scope.
  auto plus = authorizeRaw(without("scope") + "&scope=media:read+media:write");
  // Sent raw, the "+" reaches the server undecoded by encode, which would have written %20.
  ASSERT_TRUE(plus);
  EXPECT_EQ(locationItems(plus->get_header_value("Location"))["error"], "invalid_scope");
}

// Each refresh issues a new refresh token. Reusing the old one after rotation revokes every token
// in that chain, while a separate sign-in is unaffected.
TEST_F(SandboxTest, RefreshRotatesAndReuseOfARotatedTokenRevokesTheChain) {
  Tokens first = signIn();
  auto r = refresh(first.refresh);
  ASSERT_TRUE(r && r->status == 200);
  auto second = json::parse(r->body);
  // Rotation: the refresh token returned differs from the one presented.
  EXPECT_NE(second["refresh_token"], first.refresh);
  EXPECT_EQ(portfoliosStatus(second["access_token"]), 200);

  expectOAuthError(refresh(first.refresh), "invalid_grant");
  // The thief's replay ends the legitimate holder's session too.
  expectOAuthError(refresh(second["refresh_token"]), "invalid_grant");
  EXPECT_EQ(portfoliosStatus(second["access_token"]), 401);

  // A new session still works, so the chain revocation did not touch other sessions.
  Tokens other = signIn();
  EXPECT_EQ(portfoliosStatus(other.access), 200);
}

// Revocation answers 200 whether the token is unknown, valid or already revoked.
TEST_F(SandboxTest, RevokeAnswers200ForAnyTokenAndEndsTheSessionOfARefreshToken) {
  Tokens tokens = signIn();
  // The list holds an unknown token, then this session's refresh token twice, to cover a repeated
  // revocation.
  for (const std::string& token : {std::string("plmk_rt_unknown"), tokens.refresh, tokens.refresh}) {
    auto r = http_.Post("/api/oauth/revoke", "token=" + encode(token), kForm);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  // Revoking the refresh token also invalidated the access token issued with it.
  EXPECT_EQ(portfoliosStatus(tokens.access), 401);
  expectOAuthError(refresh(tokens.refresh), "invalid_grant");

  Tokens other = signIn();
  // Revoking an access token by itself ends it as a bearer.
  ASSERT_TRUE(http_.Post("/api/oauth/revoke", "token=" + encode(other.access), kForm));
  EXPECT_EQ(portfoliosStatus(other.access), 401);
}

TEST_F(SandboxTest, TokenEndpointAnswersMalformedRequestsWithErrorObjects) {
  // An unsupported grant type, then a refresh grant without its token, then a JSON body the form
  // endpoint does not read, then a refresh token that was never issued. Each maps to its own error
  // code.
  expectOAuthError(http_.Post("/api/oauth/token", "grant_type=password&username=a", kForm), "unsupported_grant_type");
  expectOAuthError(http_.Post("/api/oauth/token", "grant_type=refresh_token", kForm), "invalid_request");
  expectOAuthError(http_.Post("/api/oauth/token", "{\"grant_type\":\"refresh_token\"}", "application/json"),
                   "invalid_request");
  expectOAuthError(refresh("plmk_rt_made_up"), "invalid_grant");
}

// With a 300 s lifetime the token still works at 299 s and fails at 300 s. Only the access token
// ends there; the refresh token still gets a new one.
TEST_F(SandboxTest, AccessTokenStopsWorkingAtTheEndOfItsLifetime) {
  Tokens tokens = signIn();
  sandbox_.admin("POST", "/__admin/clock", {{"advance_seconds", 299}});
  EXPECT_EQ(portfoliosStatus(tokens.access), 200);
  sandbox_.admin("POST", "/__admin/clock", {{"advance_seconds", 1}});
  EXPECT_EQ(portfoliosStatus(tokens.access), 401);
  auto r = refresh(tokens.refresh);
  ASSERT_TRUE(r && r->status == 200);
  EXPECT_EQ(portfoliosStatus(json::parse(r->body)["access_token"]), 200);
}

// Passing no arguments drops --auto-approve, so authorize shows a consent page instead of
// redirecting.
class ConsentTest : public SandboxTest {
 protected:
  ConsentTest() : SandboxTest({}) {}

  // Requests the consent page and takes the value of its hidden "consent" field, the text after
  // the marker up to the next quote. For example, name="consent" value="c1" gives "c1". It also
  // checks that both buttons are present.
  std::string consentId(const std::string& state) {
    auto page = authorizeRaw(joinQuery(authorizeItems(challengeOf(newVerifier()), state)));
    EXPECT_TRUE(page && page->status == 200);
    if (!page) return {};
    EXPECT_NE(page->body.find("value=\"allow\">Allow</button>"), std::string::npos);
    EXPECT_NE(page->body.find("value=\"deny\">Deny</button>"), std::string::npos);
    const std::string marker = "name=\"consent\" value=\"";
    auto at = page->body.find(marker);
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos) return {};
    at += marker.size();
    return page->body.substr(at, page->body.find('"', at) - at);
  }

  // The decision value is sent unencoded and the consent id encoded.
  httplib::Result decide(const std::string& consent, const std::string& decision) {
    return http_.Post("/oauth/authorize/decision", "consent=" + encode(consent) + "&decision=" + decision, kForm);
  }
};

// Allow leads to a 303 carrying a code and the state; deny leads to a 303 with access_denied and
// no code.
TEST_F(ConsentTest, AllowRedirectsWithACodeAndDenyWithAccessDenied) {
  std::string allowed = consentId("s-allow");
  auto r = decide(allowed, "allow");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  auto items = locationItems(r->get_header_value("Location"));
  EXPECT_FALSE(items["code"].empty());
  EXPECT_EQ(items["state"], "s-allow");
  // One answer per consent page.
  auto again = decide(allowed, "allow");
  ASSERT_TRUE(again);
  // A consent id already answered is refused.
  EXPECT_EQ(again->status, 400);

  auto denied = decide(consentId("s-deny"), "deny");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 303);
  auto deniedItems = locationItems(denied->get_header_value("Location"));
  EXPECT_EQ(deniedItems["error"], "access_denied");
  EXPECT_EQ(deniedItems["state"], "s-deny");
  EXPECT_EQ(deniedItems.count("code"), 0u);
}

// ---- API ----

class MediaTest : public SandboxTest {
 protected:
  // The base constructor runs first, so the sandbox is up before the personal access token is made
  // through it. Subclasses can pass other startup flags.
  explicit MediaTest(std::vector<std::string> args = {"--auto-approve", "--access-ttl", "300"})
      : SandboxTest(std::move(args)), pat_(sandbox_.createPersonalAccessToken()) {}

  // Every stored media item, as the admin listing returns it. Tests use it to count what a request
  // left behind.
  json media() { return sandbox_.admin("GET", "/__admin/media"); }

  std::string pat_;
};

// The seed must include at least one confidential portfolio, one whose name equals its slug, and
// one with no name.
TEST_F(MediaTest, PortfoliosAreSeededAndNeedABearer) {
  EXPECT_EQ(pat_.rfind("plmk_pat_", 0), 0u);
  auto r = http_.Get("/api/v1/portfolios", {{"Authorization", "Bearer " + pat_}});
  ASSERT_TRUE(r && r->status == 200);
  auto list = json::parse(r->body)["portfolios"];
  ASSERT_GE(list.size(), 3u);
  bool confidential = false, slugIsName = false, nameless = false;
  for (const auto& p : list) {
    confidential |= p.value("confidential", false);
    slugIsName |= p["name"].is_string() && p["name"] == p["slug"];
    nameless |= !p.contains("name") || p["name"].is_null();
  }
  EXPECT_TRUE(confidential && slugIsName && nameless);

  auto none = http_.Get("/api/v1/portfolios");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
  // A request without a bearer gets 401 with error "invalid_token". A token with one extra
  // character is refused the same way.
  EXPECT_EQ(json::parse(none->body)["error"], "invalid_token");
  EXPECT_EQ(portfoliosStatus(pat_ + "x"), 401);
}

// The second upload carries the same key and an identical body. It must answer 200 with a reply
// byte-identical to the first 201, and the listing must still hold one item.
TEST_F(MediaTest, UploadAttachesAndTheSameKeyReturnsTheSameItemWithoutCreatingOne) {
  const std::string file = jpeg("first photo");
  const std::string key = sandbox_test::idempotencyKey(file, kPortfolio);
  auto r = sandbox_test::upload(http_, pat_, multipartBody(file, kPortfolio, "Dawn"), key);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  auto reply = json::parse(r->body);
  EXPECT_EQ(reply["portfolio_id"], kPortfolio);
  EXPECT_TRUE(reply["portfolio_media_id"].is_string());
  EXPECT_FALSE(reply.contains("portfolio_attach_error"));

  // Another boundary-identical body under the same key, as a retry would send.
  auto again = sandbox_test::upload(http_, pat_, multipartBody(file, kPortfolio, "Dawn"), key);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, r->body);

  auto items = media();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], reply["id"]);
  EXPECT_EQ(items[0]["title"], "Dawn");
  EXPECT_EQ(items[0]["filename"], "photo.jpg");
  EXPECT_EQ(items[0]["size"], file.size());
  EXPECT_EQ(items[0]["idempotency_key"], key);
  // sha256 is stored as lowercase hex of the 32 digest bytes, compared with hexOf(..., 32).
  EXPECT_EQ(items[0]["sha256"], sandbox_test::hexOf(sandbox_test::sha256(file), 32));
}

TEST_F(MediaTest, ConcurrentUploadsWithOneKeyCreateOneItem) {
  // Eight clients send the same body under the same key at once.
  const std::string file = jpeg(std::string(512 * 1024, 'p'));
  const std::string key = sandbox_test::idempotencyKey(file, kPortfolio);
  const std::string body = multipartBody(file, kPortfolio);
  // Each thread writes only its own slot of these pre-sized vectors, so no lock is needed. A
  // thread whose request failed leaves status -1 and id "", which breaks the counts below.
  std::vector<std::string> ids(8);
  std::vector<int> statuses(8, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each thread uses its own client instead of sharing http_.
    threads.emplace_back([&, i] {
      auto client = sandbox_.client();
      auto r = sandbox_test::upload(client, pat_, body, key);
      if (!r) return;
      statuses[i] = r->status;
      ids[i] = json::parse(r->body).value("id", "");
    });
  }
  for (auto& t : threads) t.join();
  // Exactly one request created the item (201) and the other seven were replayed (200), all with
  // one id. Any extra status or id would show a second item.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 7);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(media().size(), 1u);
  std::size_t files = 0;
  // Only the stored file may remain in the media directory; a leftover staged copy would make the
  // count exceed 1.
  for (const auto& entry : std::filesystem::directory_iterator(sandbox_.dataDir() / "media")) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u) << "staged copies of the losing requests must be gone";
}

// Upload to a portfolio that does not exist: the file is still stored with status 201, and the
// reply carries attach error fields instead of portfolio_media_id.
TEST_F(MediaTest, UnknownPortfolioStoresTheUploadWithAnAttachError) {
  const std::string file = jpeg("orphan");
  auto r = sandbox_test::upload(http_, pat_, multipartBody(file, "pf_missing"),
                                sandbox_test::idempotencyKey(file, "pf_missing"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201);
  auto reply = json::parse(r->body);
  EXPECT_TRUE(reply["id"].is_string());
  EXPECT_FALSE(reply.contains("portfolio_media_id"));
  EXPECT_TRUE(reply["portfolio_attach_error"].is_string());
  EXPECT_EQ(reply["portfolio_attach_code"], "portfolio_not_found");
  ASSERT_EQ(media().size(), 1u);
  EXPECT_EQ(media()[0]["attached"], false);
}

TEST_F(MediaTest, FileAboveFiftyMegabytesIs413WithAnErrorBodyAndTheLimitItselfIsStored) {
  // 52,428,800 bytes is 50 × 1024 × 1024. The file is built to sit exactly on that limit and must
  // be accepted; appending one byte below must give 413.
  std::string file = jpeg(std::string(52'428'800 - 4, 'x'));
  auto atLimit = sandbox_test::upload(http_, pat_, multipartBody(file, kPortfolio),
                                      sandbox_test::idempotencyKey(file, kPortfolio));
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->status, 201);

  file += 'x';
  auto over = sandbox_test::upload(http_, pat_, multipartBody(file, kPortfolio),
                                   sandbox_test::idempotencyKey(file, kPortfolio));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  auto body = json::parse(over->body);
  EXPECT_EQ(body["error_description"], "File exceeds max image size of 50 MB.");
  EXPECT_EQ(body["code"], "PAYLOAD_TOO_LARGE");
  // The oversized upload stored nothing: only the file at the limit is listed.
  EXPECT_EQ(media().size(), 1u);
}

// A separate sandbox with --no-413-body answers an oversized upload with 413 and an empty body.
// This test has no fixture, so it builds its own process, token and client.
TEST(SandboxNo413Body, AnswersAnEmpty413) {
  SandboxProcess sandbox({"--no-413-body"});
  std::string pat = sandbox.createPersonalAccessToken();
  auto client = sandbox.client();
  const std::string file = jpeg(std::string(52'428'800, 'x'));
  auto r = sandbox_test::upload(client, pat, multipartBody(file, kPortfolio),
                                sandbox_test::idempotencyKey(file, kPortfolio));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_TRUE(r->body.empty());
}

// The sandbox as the plug-in's tests run it: only the plug-in's own framing passes.
class StrictMediaTest : public MediaTest {
 protected:
  // Only --strict is passed, so there is no auto-approve or TTL flag. These tests authenticate
  // with the personal access token.
  StrictMediaTest() : MediaTest({"--strict"}) {}
};

TEST_F(StrictMediaTest, RequestsThatDeviateFromThePluginsFormAreRefused) {
  const std::string file = jpeg("strict");
  const std::string key = sandbox_test::idempotencyKey(file, kPortfolio);
  const std::string body = multipartBody(file, kPortfolio);
  struct Case {
    std::string name;
    std::string body;
    std::string key;
    std::string contentType;
    int status;
    std::string code;
  };
  // "title before portfolio" overwrites the 12-character name portfolio_id with "title". The
  // offset is found in the untitled body, whose prefix is the same. "key of other bytes" derives
  // its key from the file plus "!", so it does not match the bytes sent.
  const Case cases[] = {
      {"preamble", "hello\r\n" + body, key, sandbox_test::kMultipartType, 400, "invalid_multipart"},
      {"title before portfolio", multipartBody(file, kPortfolio, "T").replace(body.find("portfolio_id"), 12, "title"),
       key, sandbox_test::kMultipartType, 400, "invalid_multipart"},
      {"no key", body, "", sandbox_test::kMultipartType, 400, "idempotency_key_missing"},
      {"key of other bytes", body, sandbox_test::idempotencyKey(file + "!", kPortfolio), sandbox_test::kMultipartType,
       400, "invalid_idempotency_key"},
      {"urlencoded", "file=x&portfolio_id=" + kPortfolio, key, kForm, 400, "invalid_multipart"},
  };
  for (const auto& c : cases) {
    auto r = sandbox_test::upload(http_, pat_, c.body, c.key, c.contentType);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    auto reply = json::parse(r->body);
    EXPECT_EQ(reply["code"], c.code) << c.name;
    EXPECT_FALSE(reply["error_description"].get<std::string>().empty()) << c.name;
  }
  // An empty bearer is refused before any framing check, and none of the refused requests stored
  // an item.
  auto anonymous = sandbox_test::upload(http_, "", body, key);
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_TRUE(media().empty());
}

// ---- Any client ----

// The body curl -F writes: its own boundary, the fields in the order given, a part type guessed
// from the file name, and a title that holds a line break.
std::string curlLikeBody(const std::string& boundary, const std::string& file, const std::string& title) {
  // Every part starts with "--" plus the boundary and CRLF, and the body ends with "--boundary--"
  // and CRLF.
  std::string b = "--" + boundary + "\r\n";
  std::string body = b + "Content-Disposition: form-data; name=\"portfolio_id\"\r\n\r\n" + kPortfolio + "\r\n";
  body += b + "Content-Disposition: form-data; name=\"title\"\r\n\r\n" + title + "\r\n";
  body +=
      b + "Content-Disposition: form-data; name=\"file\"; filename=\"dawn.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n";
  return body + file + "\r\n--" + boundary + "--\r\n";
}

// Unkeyed uploads are never deduplicated, so the same body twice makes two items. A client-chosen
// key still replays: 201 then an identical 200. That leaves three items in all.
TEST_F(MediaTest, AnyWellFormedUploadIsTakenAndWithoutAKeyEachCreatesAnItem) {
  const std::string file = jpeg("from curl");
  const std::string boundary = "------------------------6b2a7c0e1f9d3a58";
  const std::string body = curlLikeBody(boundary, file, "Dawn\nover the bay");
  for (int i = 0; i < 2; ++i) {
    auto r = sandbox_test::upload(http_, pat_, body, "", "multipart/form-data; boundary=" + boundary);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 201) << r->body;
    EXPECT_EQ(json::parse(r->body)["portfolio_id"], kPortfolio);
  }
  auto keyed = sandbox_test::upload(http_, pat_, body, "my-own-key", "multipart/form-data; boundary=" + boundary);
  auto replayed = sandbox_test::upload(http_, pat_, body, "my-own-key", "multipart/form-data; boundary=" + boundary);
  ASSERT_TRUE(keyed && replayed);
  EXPECT_EQ(keyed->status, 201);
  EXPECT_EQ(replayed->status, 200);
  EXPECT_EQ(replayed->body, keyed->body);

  auto items = media();
  ASSERT_EQ(items.size(), 3u);
  // The first listed item is an unkeyed one, stored with a null key, the title's line break kept,
  // and the filename from the body.
  EXPECT_TRUE(items[0]["idempotency_key"].is_null());
  EXPECT_EQ(items[0]["title"], "Dawn\nover the bay");
  EXPECT_EQ(items[0]["filename"], "dawn.jpg");
  EXPECT_EQ(items[0]["sha256"], sandbox_test::hexOf(sandbox_test::sha256(file), 32));
}

TEST_F(MediaTest, CurlFormUploadIsTaken) {
  const std::string file = jpeg(std::string(300 * 1024, 'c'));
  // The photo is written next to the data directory under a name containing quotes, to see how
  // curl's filename arrives.
  const auto photo = sandbox_.dataDir().parent_path() / "Dawn \"1\".jpg";
  std::ofstream(photo, std::ios::binary) << file;
  // --fail-with-body makes curl exit with an error on an HTTP failure while still printing the
  // reply, which is parsed here.
  std::string reply = sandbox_test::runCommand({"curl", "--silent", "--show-error", "--fail-with-body", "-H",
                                                "Authorization: Bearer " + pat_, "-F", "file=@" + photo.string(), "-F",
                                                "portfolio_id=" + kPortfolio, "-F", "title=Dawn, first light",
                                                sandbox_.baseUrl() + "/api/v1/media"});
  EXPECT_EQ(json::parse(reply)["portfolio_id"], kPortfolio);
  auto items = media();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["filename"], "Dawn %221%22.jpg") << "curl escapes a quote as browsers do";
  EXPECT_EQ(items[0]["title"], "Dawn, first light");
  EXPECT_EQ(items[0]["size"], file.size());
}

// This fault script has no count and answers one upload with 503 without storing it. The retry on
// the same client succeeds with 201, so the script was used up.
TEST_F(MediaTest, ScriptedStatusOnAnUploadLeavesTheConnectionUsableAndStoresNothing) {
  sandbox_.admin("POST", "/__admin/faults", {{"path", "/api/v1/media"}, {"status", 503}, {"body", "{}"}});
  const std::string file = jpeg(std::string(256 * 1024, 's'));
  const std::string key = sandbox_test::idempotencyKey(file, kPortfolio);
  auto refused = sandbox_test::upload(http_, pat_, multipartBody(file, kPortfolio), key);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_TRUE(media().empty());
  // The unread body was drained, so the same kept-alive client goes on.
  auto again = sandbox_test::upload(http_, pat_, multipartBody(file, kPortfolio), key);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 201);
  std::size_t staged = 0;
  for (const auto& entry : std::filesystem::directory_iterator(sandbox_.dataDir() / "media"))
    staged += entry.path().filename().string().rfind(".staging-", 0) == 0;
  EXPECT_EQ(staged, 0u);
}

// ---- Any connection ----

std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

// Each case opens its own raw connection with a valid form body, but the head is malformed. Each
// must get 400, Connection: close and a JSON body with code malformed_request.
TEST_F(MediaTest, MalformedRequestHeadsAre400AndEndTheirConnection) {
  const std::string form = "grant_type=refresh_token&refresh_token=x&client_id=" + kClientId;
  const std::string request =
      "POST /api/oauth/token HTTP/1.1\r\nHost: sandbox\r\nContent-Type: " + std::string(kForm) + "\r\n";
  struct Case {
    const char* name;
    std::string headers;
    std::string status;
  };
  // The cases are two differing Content-Length values, a negative one, one too big for any
  // integer, a header line without a colon, and Content-Length together with chunked encoding.
  const Case cases[] = {
      {"two different lengths",
       "Content-Length: " + std::to_string(form.size()) + "\r\nContent-Length: " + std::to_string(form.size() - 1) +
           "\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"negative length", "Content-Length: -5\r\n", "HTTP/1.1 400 Bad Request"},
      {"overflowing length", "Content-Length: 99999999999999999999999\r\n", "HTTP/1.1 400 Bad Request"},
      {"header line without colon", "Content-Length: " + std::to_string(form.size()) + "\r\nBogus header line\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    sandbox_test::RawConnection raw(sandbox_.port());
    ASSERT_TRUE(raw.send(request + c.headers + "\r\n" + form));
    std::string reply = raw.receiveAll();
    EXPECT_EQ(statusLine(reply), c.status) << c.name;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
    EXPECT_NE(reply.find("\"code\":\"malformed_request\""), std::string::npos) << c.name << reply;
  }
  // A request that gives no length has no body, rather than one read until the client hangs up.
  sandbox_test::RawConnection raw(sandbox_.port());
  // No Content-Length and no Transfer-Encoding: the body is taken as empty, so a revoke without a
  // token gets 400 at once.
  ASSERT_TRUE(raw.send("POST /api/oauth/revoke HTTP/1.1\r\nHost: sandbox\r\nContent-Type: " + std::string(kForm) +
                       "\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(statusLine(raw.receiveAll()), "HTTP/1.1 400 Bad Request");
}

// 900,000,000 bytes is far over the media limit, so the server must refuse on the Content-Length
// header alone.
TEST_F(MediaTest, UploadAnnouncedOverTheLimitIs413BeforeItsBodyIsRead) {
  const std::string head = "POST /api/v1/media HTTP/1.1\r\nHost: sandbox\r\nAuthorization: Bearer " + pat_ +
                           "\r\nContent-Type: " + sandbox_test::kMultipartType + "\r\nContent-Length: 900000000\r\n";
  // Sent with a little of its body, then waiting: an answer can only come from a server that did
  // not wait for the other 900 MB.
  {
    sandbox_test::RawConnection raw(sandbox_.port());
    ASSERT_TRUE(raw.send(head + "\r\n" + std::string(4096, 'b')));
    std::string reply = raw.receiveAll();
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 413 Payload Too Large");
    EXPECT_NE(reply.find("\"code\":\"PAYLOAD_TOO_LARGE\""), std::string::npos) << reply;
  }
  // Asked first whether to send it, the answer is the same and no leave to send is given.
  {
    sandbox_test::RawConnection raw(sandbox_.port());
    // Under Expect: 100-continue, the first status line must already be the 413. An interim "100
    // Continue" would come first and fail this comparison.
    ASSERT_TRUE(raw.send(head + "Expect: 100-continue\r\n\r\n"));
    EXPECT_EQ(statusLine(raw.receiveAll()), "HTTP/1.1 413 Payload Too Large");
  }
  EXPECT_TRUE(media().empty());
  // The server still serves requests after refusing both uploads.
  EXPECT_EQ(portfoliosStatus(pat_), 200);
}

TEST_F(MediaTest, ChunkedBodiesAreReadOnlyUpToTheirLimit) {
  // A form sent in chunks, well past what any form may be, and never finished: the answer comes
  // once the bound is reached, not when the client stops.
  sandbox_test::RawConnection raw(sandbox_.port());
  ASSERT_TRUE(raw.send("POST /api/oauth/token HTTP/1.1\r\nHost: sandbox\r\nContent-Type: " + std::string(kForm) +
                       "\r\nTransfer-Encoding: chunked\r\n\r\n"));
  // The chunk size 10000 is hex, so each chunk carries 65,536 bytes. 40 of them make 2,621,440
  // bytes, and no closing zero-size chunk is ever sent.
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
  for (int i = 0; i < 40; ++i) raw.send(chunk);
  // Well before the 30 s a server waits for more of a body.
  EXPECT_EQ(statusLine(raw.receiveAll(20000)), "HTTP/1.1 400 Bad Request");

  // An upload in chunks past the limit is too large, as one announced so.
  const std::string file = jpeg(std::string(sandbox::kMaxMediaBytes, 'x'));
  const auto photo = sandbox_.dataDir().parent_path() / "big.jpg";
  std::ofstream(photo, std::ios::binary) << file;
  std::string status =
      sandbox_test::runCommand({"curl", "--silent", "--output", "/dev/null", "--write-out", "%{http_code}", "-H",
                                "Authorization: Bearer " + pat_, "-H", "Transfer-Encoding: chunked", "-F",
                                "file=@" + photo.string(), "-F", "portfolio_id=" + kPortfolio, "-F",
                                "title=" + std::string(70 * 1024, 't'), sandbox_.baseUrl() + "/api/v1/media"});
  EXPECT_EQ(status, "413");
  EXPECT_TRUE(media().empty());
}

// 40 connections that never send anything and 40 that stop mid-head, with no blank line after the
// headers. API and admin requests must still be answered while all 80 are open.
TEST_F(MediaTest, IdleAndSlowClientsDoNotKeepOthersWaiting) {
  std::vector<std::unique_ptr<sandbox_test::RawConnection>> idle, slow;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(std::make_unique<sandbox_test::RawConnection>(sandbox_.port()));
    slow.push_back(std::make_unique<sandbox_test::RawConnection>(sandbox_.port()));
    ASSERT_TRUE(slow.back()->send("GET /api/v1/portfolios HTTP/1.1\r\nHost: sandbox\r\n"));
  }
  EXPECT_EQ(portfoliosStatus(pat_), 200);
  EXPECT_TRUE(media().is_array()) << "the admin endpoints answer too";
  // Served while every one of them still held its connection, not after they were dropped.
  for (auto& c : idle) EXPECT_TRUE(c->openAndQuiet());
  for (auto& c : slow) EXPECT_TRUE(c->openAndQuiet());
}

// The title holds markup, a quote and an ampersand. The dashboard must show it only as entities
// and never emit a raw <script>.
TEST_F(MediaTest, DashboardShowsThePortfoliosPhotosWithEverythingEscaped) {
  const std::string file = jpeg("dashboard photo");
  auto r = sandbox_test::upload(http_, pat_, multipartBody(file, kPortfolio, "<script>alert('x')</script> & co"),
                                sandbox_test::idempotencyKey(file, kPortfolio));
  ASSERT_TRUE(r && r->status == 201);
  std::string id = json::parse(r->body)["id"];

  auto page = http_.Get("/dashboard/portfolio/" + kPortfolio);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->body.find("<img src=\"/media/" + id + ".jpg\""), std::string::npos);
  EXPECT_NE(page->body.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; co"), std::string::npos);
  EXPECT_EQ(page->body.find("<script>"), std::string::npos);

  // The image route serves the stored bytes unchanged as image/jpeg.
  auto image = http_.Get("/media/" + id + ".jpg");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->status, 200);
  EXPECT_EQ(image->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(image->body, file);

  // The path decodes to "<b>nope". The 404 page must not echo it back as markup.
  auto missing = http_.Get("/dashboard/portfolio/%3Cb%3Enope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body.find("<b>nope"), std::string::npos);
}

// ---- Fault scripts ----

TEST_F(MediaTest, ScriptedStatusAnswersTheNextRequestsThenServiceResumesAndCountersCount) {
  // Counters are cleared first so the count below covers only this test's requests.
  sandbox_.admin("POST", "/__admin/reset-counters");
  // With count 2, the next two portfolio requests get the scripted 503 and body, sent as
  // application/json, and the third is served normally.
  sandbox_.admin("POST", "/__admin/faults",
                 {{"path", "/api/v1/portfolios"},
                  {"count", 2},
                  {"status", 503},
                  {"body", R"({"error":"busy","code":"maintenance"})"}});
  for (int i = 0; i < 2; ++i) {
    auto r = http_.Get("/api/v1/portfolios", {{"Authorization", "Bearer " + pat_}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, R"({"error":"busy","code":"maintenance"})");
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  }
  EXPECT_EQ(portfoliosStatus(pat_), 200);
  auto counters = sandbox_.admin("GET", "/__admin/counters");
  // Requests answered by the script are counted as well, giving 3. Admin requests are not counted.
  EXPECT_EQ(counters["GET /api/v1/portfolios"], 3);
  EXPECT_FALSE(counters.contains("GET /__admin/counters"));
  sandbox_.admin("POST", "/__admin/reset-counters");
  EXPECT_TRUE(sandbox_.admin("GET", "/__admin/counters").empty());
}

TEST_F(MediaTest, ReplyCutMidBodyStillStoresTheUploadSoARepeatIsReplayed) {
  // The upload is stored, then the reply is cut off partway, so the client sees no result while
  // the server has already kept the item.
  sandbox_.admin("POST", "/__admin/faults", {{"path", "/api/v1/media"}, {"cut_mid_body", true}});
  const std::string file = jpeg("lost reply");
  const std::string key = sandbox_test::idempotencyKey(file, kPortfolio);
  auto cut = sandbox_test::upload(http_, pat_, multipartBody(file, kPortfolio), key);
  EXPECT_FALSE(cut) << "the client must see a broken reply";
  ASSERT_EQ(media().size(), 1u);

  // A new client is used because the old connection ended with a broken reply. The retry under the
  // same key returns 200 with the stored item's id.
  auto client = sandbox_.client();
  auto again = sandbox_test::upload(client, pat_, multipartBody(file, kPortfolio), key);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(json::parse(again->body)["id"], media()[0]["id"]);
}

TEST_F(MediaTest, ResetMidRequestDropsTheUploadHalfwayAndStoresNothing) {
  // Here the connection drops while the 4 MiB body is still arriving, before anything is stored.
  // The retry therefore creates the item with 201 instead of replaying.
  sandbox_.admin("POST", "/__admin/faults", {{"path", "/api/v1/media"}, {"reset_mid_request", true}});
  const std::string file = jpeg(std::string(4 * 1024 * 1024, 'r'));
  const std::string key = sandbox_test::idempotencyKey(file, kPortfolio);
  auto lost = sandbox_test::upload(http_, pat_, multipartBody(file, kPortfolio), key);
  EXPECT_FALSE(lost) << "the client must see the connection go, not an answer";
  EXPECT_TRUE(media().empty());
  auto client = sandbox_.client();
  auto again = sandbox_test::upload(client, pat_, multipartBody(file, kPortfolio), key);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 201);
}

TEST_F(SandboxTest, ExpireAccessTokenScriptForcesARefresh) {
  Tokens tokens = signIn();
  // This script makes the portfolios endpoint treat the presented access token as expired. The
  // token stays rejected after that, while its refresh token still works.
  sandbox_.admin("POST", "/__admin/faults", {{"path", "/api/v1/portfolios"}, {"expire_access_token", true}});
  EXPECT_EQ(portfoliosStatus(tokens.access), 401);
  EXPECT_EQ(portfoliosStatus(tokens.access), 401) << "the token stays expired once the script is used up";
  auto r = refresh(tokens.refresh);
  ASSERT_TRUE(r && r->status == 200);
  EXPECT_EQ(portfoliosStatus(json::parse(r->body)["access_token"]), 200);
}

TEST_F(SandboxTest, AdminEndpointsNeedTheAdminToken) {
  // The two header sets are none at all, and a bearer equal to the admin token with one extra
  // character. Both must get 401 on reads and writes.
  for (const httplib::Headers& headers :
       {httplib::Headers{}, httplib::Headers{{"Authorization", "Bearer " + sandbox_.adminToken() + "x"}}}) {
    auto r = http_.Get("/__admin/counters", headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    auto f = http_.Post("/__admin/faults", headers, R"({"path":"/api/v1/media","status":500})", "application/json");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->status, 401);
  }
  // With the right admin token, a fault script with count 0 is refused as invalid.
  auto bad = http_.Post("/__admin/faults", sandbox_.adminHeaders(), R"({"path":"/x","count":0})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

// ---- Lifecycle ----

TEST(SandboxLifecycle, StopsCleanlyKeepsItsStateAndNeverLogsASecret) {
  // The data directory outlives both processes. The first sandbox is scoped so it has stopped
  // before the second one opens the same directory.
  sandbox_test::TempDir data;
  // Every secret the first run handled: the admin token, the personal access token at index 1, the
  // code, both tokens and the verifier. The log must contain none of them.
  std::vector<std::string> secrets;
  std::string mediaId;
  {
    SandboxProcess sandbox({"--auto-approve"}, data.path());
    secrets.push_back(sandbox.adminToken());
    std::string pat = sandbox.createPersonalAccessToken();
    secrets.push_back(pat);
    auto client = sandbox.client();

    std::string verifier = newVerifier();
    auto authorize = client.Get("/oauth/authorize?" + joinQuery(authorizeItems(challengeOf(verifier), "state-secret")));
    ASSERT_TRUE(authorize && authorize->status == 302);
    std::string code = locationItems(authorize->get_header_value("Location"))["code"];
    secrets.push_back(code);
    auto exchange = client.Post("/api/oauth/token",
                                joinQuery({{"grant_type", "authorization_code"},
                                           {"code", code},
                                           {"redirect_uri", kRedirectUri},
                                           {"client_id", kClientId},
                                           {"code_verifier", verifier}}),
                                kForm);
    ASSERT_TRUE(exchange && exchange->status == 200);
    auto tokens = json::parse(exchange->body);
    secrets.push_back(tokens["access_token"]);
    secrets.push_back(tokens["refresh_token"]);
    secrets.push_back(verifier);
    ASSERT_TRUE(
        client.Get("/api/v1/portfolios", {{"Authorization", "Bearer " + tokens["access_token"].get<std::string>()}}));
    ASSERT_TRUE(client.Post("/api/oauth/revoke", "token=" + tokens["refresh_token"].get<std::string>(), kForm));

    const std::string file = jpeg("kept");
    auto r = sandbox_test::upload(client, pat, multipartBody(file, kPortfolio),
                                  sandbox_test::idempotencyKey(file, kPortfolio));
    ASSERT_TRUE(r && r->status == 201);
    mediaId = json::parse(r->body)["id"];

    struct stat st {};
    // The admin token file must be readable and writable by its owner only (0600), and its first
    // line must be the token itself.
    ASSERT_EQ(::stat((data.path() / "admin-token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream tokenFile(data.path() / "admin-token");
    std::string written;
    std::getline(tokenFile, written);
    EXPECT_EQ(written, sandbox.adminToken());

    // A separate read-only connection reads the journal mode, which must be "wal".
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((data.path() / "sandbox.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
    sqlite3_finalize(stmt);
    sqlite3_close(db);

    // stop() returning 0 means the process exited with status 0. Only then is its log read.
    EXPECT_EQ(sandbox.stop(), 0);
    std::string log = sandbox.log();
    // Requests are logged by method and path, yet no secret or state value may appear.
    EXPECT_NE(log.find("POST /api/v1/media"), std::string::npos);
    for (const auto& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << "log leaks " << secret;
    EXPECT_EQ(log.find("state-secret"), std::string::npos);
  }
  // Restarted with no flags on the same directory: the uploaded item and the personal access token
  // must survive.
  SandboxProcess again({}, data.path());
  auto items = again.admin("GET", "/__admin/media");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["id"], mediaId);
  auto client = again.client();
  auto r = client.Get("/api/v1/portfolios", {{"Authorization", "Bearer " + secrets[1]}});
  ASSERT_TRUE(r && r->status == 200);
  // Four portfolios after a restart means the seed was not inserted again.
  EXPECT_EQ(json::parse(r->body)["portfolios"].size(), 4u) << "seeded once, not on every start";
}

}  // namespace
