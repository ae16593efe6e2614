// The sandbox's parsers, without a network.
#include "sandbox/wire.h"

#include "sandbox/media_upload.h"

#include <gtest/gtest.h>

#include "sandbox_process.h"

namespace {

using sandbox::MediaUploadReader;
using sandbox::UploadCheck;
using sandbox_test::jpeg;
using sandbox_test::kBoundary;
using sandbox_test::kMultipartType;
using sandbox_test::multipartBody;
using Status = MediaUploadReader::Status;

// Replaces only the first match; when `from` is missing, the test fails and the text comes back
// unchanged, so a mistyped case cannot quietly test the good body.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

struct Read {
  Status status;
  std::string error;
  sandbox::MediaUpload upload;
  // Stays empty for any status other than ok.
  std::string stored;  // the staged file's bytes, when accepted
};

// Reads a body as the server does, in pieces of `piece` bytes, into a staged file in a fresh folder.
Read readUpload(const std::string& contentType, const std::string& body, UploadCheck check,
                std::size_t piece = std::string::npos) {
  sandbox_test::TempDir dir;
  MediaUploadReader reader(contentType, check, dir.path() / "staged");
  // A piece of npos feeds the whole body in one call, since substr takes the rest and at then
  // passes the end; with a 10-byte body and pieces of 7, feed gets bytes 0 to 6 and then 7 to 9.
  // Feeding stops as soon as the reader leaves reading, so nothing is fed after a refusal.
  for (std::size_t at = 0; at < body.size() && reader.status() == Status::reading; at += piece)
    reader.feed(std::string_view(body).substr(at, piece));
  // Braced initialisers run left to right, so finish() runs before error() and upload() are read.
  Read out{reader.finish(), reader.error(), reader.upload(), {}};
  // The staged file is read while the temporary folder still exists, since that folder belongs to
  // this call.
  if (auto file = reader.takeFile(); file && out.status == Status::ok) {
    std::ifstream in(file->path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    out.stored = bytes.str();
  }
  return out;
}

// Every result must be the same however the body is cut into pieces.
Read readInEveryPiecing(const std::string& contentType, const std::string& body, UploadCheck check) {
  // The one-piece read is the reference. Pieces of 1, 2, 7 and 64 bytes put piece edges inside
  // boundaries, line ends and headers, and the status, digest and stored bytes must match it;
  // error text is only printed, never compared.
  Read whole = readUpload(contentType, body, check);
  for (std::size_t piece : {1u, 2u, 7u, 64u}) {
    Read cut = readUpload(contentType, body, check, piece);
    EXPECT_EQ(cut.status, whole.status) << "pieces of " << piece << ": " << cut.error;
    EXPECT_EQ(cut.upload.sha256, whole.upload.sha256) << "pieces of " << piece;
    EXPECT_EQ(cut.stored, whole.stored) << "pieces of " << piece;
  }
  return whole;
}

TEST(MediaUpload, AcceptsTheBodyThePluginSendsWithAndWithoutTitleInBothChecks) {
  // The file data holds a CRLF line that starts with "--" but is not the boundary, and it ends in
  // "--", so the reader must not end the file part early.
  const std::string file = jpeg(std::string("a\r\n--Plinthmark-not-the-boundary\r\nb\r\n--", 40));
  for (UploadCheck check : {UploadCheck::strict, UploadCheck::lenient}) {
    Read r =
        readInEveryPiecing(kMultipartType, multipartBody(file, "pf_1", "Évening light", "Café %22q%22.jpg"), check);
    ASSERT_EQ(r.status, Status::ok) << r.error;
    EXPECT_EQ(r.stored, file);
    EXPECT_EQ(r.upload.fileSize, file.size());
    // The expected digest is the hex form of the file's 32-byte SHA-256, checked against what the
    // reader computed while streaming.
    EXPECT_EQ(r.upload.sha256, sandbox_test::hexOf(sandbox_test::sha256(file), 32));
    EXPECT_EQ(r.upload.portfolioId, "pf_1");
    EXPECT_EQ(r.upload.title, "Évening light");
    EXPECT_EQ(r.upload.filename, "Café %22q%22.jpg");

    // A title is a file's name, which may hold a line break inside.
    Read twoLines = readUpload(kMultipartType, multipartBody(file, "pf_1", "Dawn\r\nover the bay"), check);
    ASSERT_EQ(twoLines.status, Status::ok) << twoLines.error;
    EXPECT_EQ(twoLines.upload.title, "Dawn\r\nover the bay");

    Read noTitle = readUpload(kMultipartType, multipartBody(file, "pf_1"), check);
    ASSERT_EQ(noTitle.status, Status::ok) << noTitle.error;
    // A body with no title part leaves the title absent, not set to an empty string.
    EXPECT_FALSE(noTitle.upload.title.has_value());
  }
}

// A body as curl -F and browsers write it: their own boundary, parts in any order, part types of
// their choosing, escaped quotes, extra fields, and text with line breaks in it.
std::string formBody(const std::string& boundary, const std::vector<std::string>& parts) {
  std::string body;
  // Each part is written as a dash-dash delimiter line, the part, and a CRLF; with boundary "xyz"
  // and one part "A", the body is "--xyz\r\nA\r\n--xyz--\r\n".
  for (const auto& part : parts) body += "--" + boundary + "\r\n" + part + "\r\n";
  return body + "--" + boundary + "--\r\n";
}

TEST(MediaUpload, LenientTakesAnyWellFormedFormAndStrictRefusesIt) {
  const std::string b = "------------------------d74496d66958873e";
  const std::string type = "multipart/form-data; boundary=" + b;
  // The file data holds a CRLF, two dashes and the first 20 characters of the boundary: a
  // delimiter cut short that must stay inside the file.
  const std::string file = jpeg("pixels\r\n--" + b.substr(0, 20));
  const std::string filePart =
      "Content-Disposition: form-data; name=\"file\"; filename=\"my \\\"best\\\".jpg\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" +
      file;
  const std::string idPart = "Content-Disposition: form-data; name=\"portfolio_id\"\r\n\r\npf_1";
  // A lower-case header name, upper-case FORM-DATA, an unquoted name and no space after the
  // semicolon are all allowed by the lenient check.
  const std::string titlePart = "content-disposition: FORM-DATA;name=title\r\n\r\nFirst line\r\nsecond line";
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
  };
  const Case cases[] = {
      {"curl order", type, formBody(b, {idPart, titlePart, filePart})},
      {"quoted boundary and a charset", "Multipart/Form-Data; charset=utf-8; boundary=\"" + b + "\"",
       formBody(b, {filePart, idPart, titlePart})},
      {"preamble, padding and epilogue", type,
       "This is a preamble.\r\n" +
           replace(formBody(b, {filePart, idPart, titlePart}), "--" + b + "\r\n", "--" + b + " \t\r\n") +
           "an epilogue"},
      {"an unknown field", type,
       formBody(b, {filePart, "Content-Disposition: form-data; name=\"note\"\r\n\r\nignored", idPart, titlePart})},
  };
  for (const auto& c : cases) {
    Read r = readInEveryPiecing(c.contentType, c.body, UploadCheck::lenient);
    ASSERT_EQ(r.status, Status::ok) << c.name << ": " << r.error;
    EXPECT_EQ(r.stored, file) << c.name;
    EXPECT_EQ(r.upload.filename, "my \"best\".jpg") << c.name;
    EXPECT_EQ(r.upload.portfolioId, "pf_1") << c.name;
    EXPECT_EQ(r.upload.title, "First line\r\nsecond line") << c.name;

    // Every one of these shapes is well formed, yet each differs from the one fixed layout that
    // strict allows.
    Read strict = readUpload(c.contentType, c.body, UploadCheck::strict);
    EXPECT_EQ(strict.status, Status::malformed) << c.name;
    EXPECT_FALSE(strict.error.empty()) << c.name;
  }
}

TEST(MediaUpload, LenientRefusesWhatIsNotAWellFormedUploadOfAJpeg) {
  const std::string b = "xyz";
  const std::string type = "multipart/form-data; boundary=" + b;
  const std::string filePart = "Content-Disposition: form-data; name=\"file\"; filename=\"a.jpg\"\r\n\r\n" + jpeg("x");
  const std::string idPart = "Content-Disposition: form-data; name=\"portfolio_id\"\r\n\r\npf_1";
  const std::string good = formBody(b, {filePart, idPart});
  // The untouched body must pass, so each case below is refused for its own single change.
  ASSERT_EQ(readUpload(type, good, UploadCheck::lenient).status, Status::ok);
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
  };
  const Case cases[] = {
      {"not multipart", "application/x-www-form-urlencoded", good},
      {"no boundary parameter", "multipart/form-data", good},
      {"boundary longer than 70", "multipart/form-data; boundary=" + std::string(71, 'b'), good},
      {"no boundary line at all", type, "just text"},
      {"not closed", type, good.substr(0, good.size() - 7)},
      {"other text after a boundary", type, replace(good, "--xyz\r\n", "--xyzzy\r\n")},
      {"bare LF framing", type, replace(good, "--xyz\r\n", "--xyz\n")},
      {"header line without colon", type, replace(good, "\r\n\r\npf_1", "\r\nX-Odd\r\n\r\npf_1")},
      {"no Content-Disposition", type, formBody(b, {"Content-Type: text/plain\r\n\r\nx", filePart, idPart})},
      {"attachment, not form-data", type, replace(good, "form-data; name=\"portfolio_id\"", "attachment; name=\"a\"")},
      {"unclosed quote", type, replace(good, "filename=\"a.jpg\"", "filename=\"a.jpg")},
      {"raw quote in a filename", type, replace(good, "filename=\"a.jpg\"", "filename=\"a\"b.jpg\"")},
      {"no file", type, formBody(b, {idPart})},
      {"two files", type, formBody(b, {filePart, filePart, idPart})},
      {"no portfolio", type, formBody(b, {filePart})},
      {"empty portfolio", type, formBody(b, {filePart, "Content-Disposition: form-data; name=portfolio_id\r\n\r\n"})},
      {"two portfolios", type, formBody(b, {filePart, idPart, idPart})},
      {"empty file", type, replace(good, jpeg("x"), "")},
      {"not a JPEG", type, replace(good, jpeg("x"), "GIF89a")},
      {"title not UTF-8", type,
       formBody(b, {filePart, idPart, "Content-Disposition: form-data; name=\"title\"\r\n\r\n\xC3("})},
      {"title over 64 KiB", type,
       formBody(b, {filePart, idPart, "Content-Disposition: form-data; name=title\r\n\r\n" + std::string(65537, 't')})},
      {"part headers over 16 KiB", type,
       formBody(b, {"X-Big: " + std::string(17000, 'h') + "\r\n" + filePart, idPart})},
  };
  for (const auto& c : cases) {
    Read r = readInEveryPiecing(c.contentType, c.body, UploadCheck::lenient);
    EXPECT_EQ(r.status, Status::malformed) << c.name;
    EXPECT_FALSE(r.error.empty()) << c.name;
  }
}

TEST(MediaUpload, StrictRefusesEveryDeviationFromThePluginsBody) {
  // The body multipartBody builds is the layout that strict compares every case against.
  const std::string good = multipartBody(jpeg("pixels"), "pf_1", "Title");
  const std::string b = kBoundary;
  // The same parts by hand, in the wrong order: the portfolio first and the file second.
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
      {"header name in other case", kMultipartType,
       replace(good, "Content-Type: image/jpeg", "content-type: image/jpeg")},
      {"untrimmed portfolio id", kMultipartType, replace(good, "\r\n\r\npf_1\r\n", "\r\n\r\n pf_1\r\n")},
      {"empty portfolio id", kMultipartType, replace(good, "\r\n\r\npf_1\r\n", "\r\n\r\n\r\n")},
      {"empty title part", kMultipartType, replace(good, "\r\n\r\nTitle\r\n", "\r\n\r\n\r\n")},
      {"untrimmed title", kMultipartType, replace(good, "\r\n\r\nTitle\r\n", "\r\n\r\nTitle\xC2\xA0\r\n")},
      {"portfolio id with a line break", kMultipartType, replace(good, "\r\n\r\npf_1\r\n", "\r\n\r\npf\r\n_1\r\n")},
      {"title ending in a line break", kMultipartType, replace(good, "\r\n\r\nTitle\r\n", "\r\n\r\nTitle\n\r\n")},
      {"unknown fourth part", kMultipartType,
       replace(good, "--" + b + "--\r\n",
               "--" + b + "\r\nContent-Disposition: form-data; name=\"extra\"\r\n\r\nx\r\n--" + b + "--\r\n")},
      {"no closing line end", kMultipartType, good.substr(0, good.size() - 2)},
      {"empty file", kMultipartType, multipartBody("", "pf_1")},
      {"not a JPEG", kMultipartType, multipartBody("GIF89a", "pf_1")},
  };
  for (const auto& c : cases) {
    Read r = readInEveryPiecing(c.contentType, c.body, UploadCheck::strict);
    EXPECT_EQ(r.status, Status::malformed) << c.name;
    EXPECT_FALSE(r.error.empty()) << c.name;
  }
  // The refusal points at the first byte that differs, with line ends shown.
  Read r = readUpload(kMultipartType, replace(good, "Type: image", "Type:  image"), UploadCheck::strict);
  EXPECT_NE(r.error.find("expected \"image/jpeg\\r\\n\\r\\n\", found \" image/jpeg\\r\\n"), std::string::npos)
      << r.error;
}

TEST(MediaUpload, FileOverTheLimitIsTooLargeAndTheLimitItselfIsAccepted) {
  std::string atLimit = jpeg(std::string(sandbox::kMaxMediaBytes - 4, 'x'));
  for (UploadCheck check : {UploadCheck::strict, UploadCheck::lenient}) {
    // Pieces of 64 KiB keep the feed loop short for a body this large; one extra byte of file
    // turns ok into tooLarge in both checks.
    EXPECT_EQ(readUpload(kMultipartType, multipartBody(atLimit, "pf_1"), check, 1 << 16).status, Status::ok);
    EXPECT_EQ(readUpload(kMultipartType, multipartBody(atLimit + "x", "pf_1"), check, 1 << 16).status,
              Status::tooLarge);
  }
}

TEST(MediaUpload, StagedFileIsRemovedUnlessTheUploadIsTakenAndKept) {
  sandbox_test::TempDir dir;
  const auto staged = dir.path() / "staged";
  {
    // A reader destroyed partway through a body must remove the file it has staged.
    MediaUploadReader reader(kMultipartType, UploadCheck::strict, staged);
    const std::string body = multipartBody(jpeg("half"), "pf_1");
    reader.feed(std::string_view(body).substr(0, body.size() / 2));
    EXPECT_TRUE(std::filesystem::exists(staged));
  }
  EXPECT_FALSE(std::filesystem::exists(staged)) << "an upload cut short leaves nothing behind";
  {
    MediaUploadReader reader(kMultipartType, UploadCheck::strict, staged);
    reader.feed(multipartBody(jpeg("whole"), "pf_1"));
    ASSERT_EQ(reader.finish(), Status::ok);
    // keep() on the file taken after an ok finish is what lets the staged file outlive the reader.
    reader.takeFile()->keep();
  }
  EXPECT_TRUE(std::filesystem::exists(staged));
}

TEST(RequestHead, RefusesWhatTheLibraryWouldReadWrongly) {
  const std::string line = "POST /api/oauth/token HTTP/1.1\r\n";
  struct Case {
    const char* name;
    std::string headers;
    int status;
  };
  // Status 0 means the head is accepted, 400 that it is malformed, and 501 that the transfer
  // coding is not supported.
  const Case cases[] = {
      {"plain", "Host: x\r\nContent-Length: 12\r\n", 0},
      {"the same length twice", "Content-Length: 12\r\ncontent-length: 12\r\n", 0},
      {"a list of one length", "Content-Length: 12, 12\r\n", 0},
      {"chunked", "Transfer-Encoding: chunked\r\n", 0},
      {"two different lengths", "Content-Length: 12\r\nContent-Length: 13\r\n", 400},
      {"a list of two lengths", "Content-Length: 12, 13\r\n", 400},
      {"negative length", "Content-Length: -5\r\n", 400},
      {"signed length", "Content-Length: +5\r\n", 400},
      {"empty length", "Content-Length: \r\n", 400},
      {"overflowing length", "Content-Length: 18446744073709551616\r\n", 400},
      {"line without colon", "Host: x\r\nBogus header line\r\n", 400},
      {"space before colon", "Host : x\r\n", 400},
      {"folded line", "X-A: 1\r\n  continued\r\n", 400},
      {"bare LF", "Host: x\n", 400},
      {"stray CR", "Host: x\ry\r\n", 400},
      {"length and chunked", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", 400},
      {"other transfer coding", "Transfer-Encoding: gzip, chunked\r\n", 501},
  };
  for (const auto& c : cases) {
    auto check = sandbox::checkRequestHead(line + c.headers + "\r\n");
    EXPECT_EQ(check.status, c.status) << c.name << ": " << check.error;
    EXPECT_EQ(check.error.empty(), c.status == 0) << c.name;
  }
  // Without the closing blank line the head is incomplete, and it is refused as well.
  EXPECT_EQ(sandbox::checkRequestHead(line + "Host: x\r\n").status, 400) << "a head is closed by a blank line";
  auto largest = sandbox::checkRequestHead(line + "Content-Length: 18446744073709551615\r\n\r\n");
  EXPECT_EQ(largest.contentLength, UINT64_MAX);
}

TEST(IdempotencyKey, MustCarryTheFilesDigest) {
  const std::string file = jpeg("pixels");
  const std::string digest = sandbox_test::hexOf(sandbox_test::sha256(file), 32);
  // As the cases show, false means the key is accepted: a "c1-" key with hexOf(..., 8) of the
  // file's digest at its end, whatever the middle, emoji included. Keys for another file, with a
  // "c2-" prefix, with 7 instead of 8, or with empty parts are refused.
  EXPECT_FALSE(sandbox::checkIdempotencyKey(sandbox_test::idempotencyKey(file, "pf_9f3c2a71d4e8"), digest));
  EXPECT_FALSE(sandbox::checkIdempotencyKey("c1-🌄🌅-" + sandbox_test::hexOf(sandbox_test::sha256(file), 8), digest));
  EXPECT_TRUE(sandbox::checkIdempotencyKey(sandbox_test::idempotencyKey(file + "x", "pf_1"), digest));
  EXPECT_TRUE(sandbox::checkIdempotencyKey("c2-pf_1-" + sandbox_test::hexOf(sandbox_test::sha256(file), 8), digest));
  EXPECT_TRUE(sandbox::checkIdempotencyKey("c1-pf_1-" + sandbox_test::hexOf(sandbox_test::sha256(file), 7), digest));
  EXPECT_TRUE(sandbox::checkIdempotencyKey("c1--", digest));
}

TEST(FormDecoding, DecodesPlusAndPercentAndRefusesRepeatsAndBadEscapes) {
  sandbox::Params params;
  // The form decodes '+' to a space, %2B to '+' and %26 to '&'; the unescaped ':' and '/' in the
  // URI are kept, and "e=" gives an empty value rather than no value.
  ASSERT_TRUE(sandbox::parseForm("a=x+y%2B%26&redirect_uri=http://127.0.0.1:54322/callback&e=", params).ok);
  EXPECT_EQ(sandbox::param(params, "a"), "x y+&");
  EXPECT_EQ(sandbox::param(params, "redirect_uri"), "http://127.0.0.1:54322/callback");
  EXPECT_EQ(sandbox::param(params, "e"), "");

  // A query keeps '+' as it is and decodes only the percent escapes.
  ASSERT_TRUE(sandbox::parseQuery("scope=a+b%20c", params).ok);
  EXPECT_EQ(sandbox::param(params, "scope"), "a+b c");

  // These are refused: a repeated name, a cut-off escape, a non-hex escape, an empty pair between
  // '&'s, and an empty name.
  for (const char* bad : {"code=a&code=b", "a=%2", "a=%zz", "a=1&&b=2", "=x"}) {
    EXPECT_FALSE(sandbox::parseForm(bad, params).ok) << bad;
  }
}

TEST(Pkce, S256MatchesTheRfc7636Example) {
  // A known verifier and challenge pair; changing the verifier's last character must break the
  // match.
  EXPECT_TRUE(sandbox::pkceS256Matches("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk",
                                       "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
  EXPECT_FALSE(sandbox::pkceS256Matches("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXj",
                                        "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
  // Too short to be a verifier, whatever its digest.
  EXPECT_FALSE(sandbox::pkceS256Matches("abc", sandbox::sha256Base64url("abc")));
}

TEST(HtmlEscape, EscapesMarkupAndQuotes) {
  // Each '&' in the input becomes &amp; exactly once; the ampersands in the entities produced for
  // the other characters are not escaped a second time.
  EXPECT_EQ(sandbox::htmlEscape("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

}  // namespace
