// The sandbox's strict parsers, without a network.
#include "sandbox/wire.h"

#include <gtest/gtest.h>

#include "sandbox_process.h"

namespace {

using sandbox::MediaUpload;
using sandbox::MultipartResult;
using sandbox_test::jpeg;
using sandbox_test::kBoundary;
using sandbox_test::kMultipartType;
using sandbox_test::multipartBody;

std::string replace(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(MediaMultipart, AcceptsTheBodyThePluginSendsWithAndWithoutTitle) {
  const std::string file = jpeg(std::string("a\r\n--Plinthmark-not-the-boundary\r\nb", 36));
  MediaUpload up;
  auto body = multipartBody(file, "pf_1", "Évening light", "Café %22q%22.jpg");
  ASSERT_EQ(sandbox::parseMediaMultipart(kMultipartType, body, up).status, MultipartResult::Status::ok);
  EXPECT_EQ(up.file, file);
  EXPECT_EQ(up.portfolioId, "pf_1");
  EXPECT_EQ(up.title, "Évening light");
  EXPECT_EQ(up.filename, "Café %22q%22.jpg");

  auto noTitle = multipartBody(file, "pf_1");
  ASSERT_EQ(sandbox::parseMediaMultipart(kMultipartType, noTitle, up).status, MultipartResult::Status::ok);
  EXPECT_FALSE(up.title.has_value());
}

TEST(MediaMultipart, RefusesEveryDeviationFromThePluginsBody) {
  const std::string good = multipartBody(jpeg("pixels"), "pf_1", "Title");
  const std::string b = kBoundary;
  const std::string fileNotFirst =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"portfolio_id\"\r\n\r\npf_1\r\n--" + b +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n" +
      jpeg("x") + "\r\n--" + b + "--\r\n";
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
  };
  const Case cases[] = {
      {"preamble", kMultipartType, "preamble\r\n" + good},
      {"epilogue", kMultipartType, good + "epilogue"},
      {"bare LF framing", kMultipartType, replace(good, "--" + b + "\r\n", "--" + b + "\n")},
      {"quoted boundary", "multipart/form-data; boundary=\"" + b + "\"", good},
      {"lower-case boundary",
       "multipart/form-data; boundary=" + std::string("Plinthmark-0f8e2d4c-1b3a-4c5d-8e9f-a0b1c2d3e4f5"), good},
      {"other content type", "multipart/mixed; boundary=" + b, good},
      {"file not first", kMultipartType, fileNotFirst},
      {"file without filename", kMultipartType,
       replace(good, "name=\"file\"; filename=\"photo.jpg\"", "name=\"file\"")},
      {"empty filename", kMultipartType, replace(good, "filename=\"photo.jpg\"", "filename=\"\"")},
      {"raw quote in filename", kMultipartType, replace(good, "filename=\"photo.jpg\"", "filename=\"a\"b.jpg\"")},
      {"png type", kMultipartType, replace(good, "Content-Type: image/jpeg", "Content-Type: image/png")},
      {"extra part header", kMultipartType,
       replace(good, "Content-Type: image/jpeg\r\n", "Content-Type: image/jpeg\r\nContent-Length: 10\r\n")},
      {"untrimmed portfolio id", kMultipartType, replace(good, "\r\n\r\npf_1\r\n", "\r\n\r\n pf_1\r\n")},
      {"empty portfolio id", kMultipartType, replace(good, "\r\n\r\npf_1\r\n", "\r\n\r\n\r\n")},
      {"empty title part", kMultipartType, replace(good, "\r\n\r\nTitle\r\n", "\r\n\r\n\r\n")},
      {"untrimmed title", kMultipartType, replace(good, "\r\n\r\nTitle\r\n", "\r\n\r\nTitle\xC2\xA0\r\n")},
      {"unknown fourth part", kMultipartType,
       replace(good, "--" + b + "--\r\n",
               "--" + b + "\r\nContent-Disposition: form-data; name=\"extra\"\r\n\r\nx\r\n--" + b + "--\r\n")},
      {"no closing line end", kMultipartType, good.substr(0, good.size() - 2)},
      {"empty file", kMultipartType, multipartBody("", "pf_1")},
      {"not a JPEG", kMultipartType, multipartBody("GIF89a", "pf_1")},
  };
  for (const auto& c : cases) {
    MediaUpload up;
    auto result = sandbox::parseMediaMultipart(c.contentType, c.body, up);
    EXPECT_EQ(result.status, MultipartResult::Status::malformed) << c.name;
    EXPECT_FALSE(result.error.empty()) << c.name;
  }
}

TEST(MediaMultipart, FileOverTheLimitIsTooLargeAndTheLimitItselfIsAccepted) {
  MediaUpload up;
  std::string atLimit = jpeg(std::string(sandbox::kMaxMediaBytes - 4, 'x'));
  EXPECT_EQ(sandbox::parseMediaMultipart(kMultipartType, multipartBody(atLimit, "pf_1"), up).status,
            MultipartResult::Status::ok);
  EXPECT_EQ(sandbox::parseMediaMultipart(kMultipartType, multipartBody(atLimit + "x", "pf_1"), up).status,
            MultipartResult::Status::tooLarge);
}

TEST(IdempotencyKey, MustCarryTheFilesDigest) {
  const std::string file = jpeg("pixels");
  EXPECT_FALSE(sandbox::checkIdempotencyKey(sandbox_test::idempotencyKey(file, "pf_9f3c2a71d4e8"), file));
  EXPECT_FALSE(sandbox::checkIdempotencyKey("c1-🌄🌅-" + sandbox_test::hexOf(sandbox_test::sha256(file), 8), file));
  EXPECT_TRUE(sandbox::checkIdempotencyKey(sandbox_test::idempotencyKey(file + "x", "pf_1"), file));
  EXPECT_TRUE(sandbox::checkIdempotencyKey("c2-pf_1-" + sandbox_test::hexOf(sandbox_test::sha256(file), 8), file));
  EXPECT_TRUE(sandbox::checkIdempotencyKey("c1-pf_1-" + sandbox_test::hexOf(sandbox_test::sha256(file), 7), file));
  EXPECT_TRUE(sandbox::checkIdempotencyKey("c1--", file));
}

TEST(FormDecoding, DecodesPlusAndPercentAndRefusesRepeatsAndBadEscapes) {
  sandbox::Params params;
  ASSERT_TRUE(sandbox::parseForm("a=x+y%2B%26&redirect_uri=http://127.0.0.1:54322/callback&e=", params).ok);
  EXPECT_EQ(sandbox::param(params, "a"), "x y+&");
  EXPECT_EQ(sandbox::param(params, "redirect_uri"), "http://127.0.0.1:54322/callback");
  EXPECT_EQ(sandbox::param(params, "e"), "");

  ASSERT_TRUE(sandbox::parseQuery("scope=a+b%20c", params).ok);
  EXPECT_EQ(sandbox::param(params, "scope"), "a+b c");

  for (const char* bad : {"code=a&code=b", "a=%2", "a=%zz", "a=1&&b=2", "=x"}) {
    EXPECT_FALSE(sandbox::parseForm(bad, params).ok) << bad;
  }
}

TEST(Pkce, S256MatchesTheRfc7636Example) {
  EXPECT_TRUE(sandbox::pkceS256Matches("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk",
                                       "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
  EXPECT_FALSE(sandbox::pkceS256Matches("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXj",
                                        "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
  // Too short to be a verifier, whatever its digest.
  EXPECT_FALSE(sandbox::pkceS256Matches("abc", sandbox::sha256Base64url("abc")));
}

TEST(HtmlEscape, EscapesMarkupAndQuotes) {
  EXPECT_EQ(sandbox::htmlEscape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

}  // namespace
