/*
 * These tests cover PlinthmarkLog: format turns a set of fields into one "Plinthmark[level]" line,
 * with the keys sorted and every sensitive or unlisted key dropped, and it returns nothing when no
 * field is left. sanitize redacts values that carry a credential marker, cuts values to 200
 * user-perceived characters and then escapes control characters. write sends each record to stderr
 * as one whole line, even when several threads write at once.
 */
#include "log/plinthmark_log.h"

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/stderr_capture.h"

namespace {

using PlinthmarkLog::Fields;
using PlinthmarkLog::format;
using PlinthmarkLog::isSensitiveKey;
using PlinthmarkLog::sanitize;
using testing_stderr::StderrCapture;

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(LogFormat, WritesAllowedFieldsInAscendingOrder) {
  // The fields are given out of order; the output sorts them by key.
  Fields fields = {{"retryable", false}, {"portfolio_id", "p1"}, {"event", "publish_failed"}, {"error", "Boom."}};
  EXPECT_EQ(format(fields, "warn"),
            "Plinthmark[warn] error=Boom. event=publish_failed portfolio_id=p1 retryable=false");

  // An empty value is still printed, as a bare "portfolio_media_id=".
  Fields ok = {{"media_id", "m"},
               {"portfolio_media_id", ""},
               {"idempotency_key", "k"},
               {"portfolio_id", "p"},
               {"event", "publish_ok"}};
  EXPECT_EQ(format(ok, "info"),
            "Plinthmark[info] event=publish_ok idempotency_key=k media_id=m portfolio_id=p portfolio_media_id=");
}

TEST(LogFormat, WritesNothingWithoutAPrintableField) {
  EXPECT_EQ(format({}, "info"), std::nullopt);
  // Each key here is dropped: access_token and path count as sensitive, and "Event" does not match
  // the lower-case key "event".
  EXPECT_EQ(format({{"access_token", "abc"}, {"Event", "x"}, {"path", "/tmp"}}, "info"), std::nullopt);
}

TEST(LogFormat, RendersNilBooleansAndNumbers) {
  // A null prints as nil, a whole-number double such as 2.0 prints without a fraction, and
  // booleans print as true or false.
  EXPECT_EQ(format({{"status", 200}, {"retryable", true}, {"code", nullptr}, {"count", 2.0}}, "info"),
            "Plinthmark[info] code=nil count=2 retryable=true status=200");
}

// Case, hyphens, dots, spaces and camel case are all ignored before the fragment match, so
// "Access-Token" and "my pass word" both count as sensitive.
TEST(LogSensitiveKeys, MatchesFragmentsAfterNormalising) {
  struct Case {
    const char* name;
    bool sensitive;
  } cases[] = {
      {"access_token", true},  {"Access-Token", true},  {"refreshToken", true}, {"client.secret", true},
      {"AUTHORIZATION", true}, {"code_verifier", true}, {"path", true},         {"dispatch", true},
      {"my pass word", true},  {"password", true},      {"event", false},       {"code", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSensitiveKey(c.name), c.sensitive) << c.name;
  for (const char* name : {"event", "media_id", "portfolio_id", "portfolio_media_id", "status", "code", "error",
                           "retryable", "count", "idempotency_key"}) {
    EXPECT_FALSE(isSensitiveKey(name)) << name;
  }
}

TEST(LogSanitize, RedactsCredentialMarkersAnywhereInAnyCase) {
  // "bearer" followed by a space, or "plmk_", in any case and anywhere in the value, replaces the
  // whole value with "[redacted]".
  for (const char* value : {"Bearer abc", "got BEARER xyz", "bEaReR ", "token plmk_123", "PLMK_ABC", "xPlMk_"}) {
    EXPECT_EQ(sanitize("error", value), "[redacted]") << value;
  }
  // Without the trailing space or the underscore, nothing matches and the value passes through
  // unchanged.
  for (const char* value : {"bearer", "bearer-token", "Bearer:x", "plmk-1"}) {
    EXPECT_EQ(sanitize("error", value), value) << value;
  }
  // The test runs on the whole text, before the cut.
  EXPECT_EQ(sanitize("error", repeat("a", 250) + "Bearer x"), "[redacted]");
  // The marker starts after character 300, well past the cut, and is still caught.
  EXPECT_EQ(sanitize("error", repeat("a", 300) + "plmk_"), "[redacted]");
}

TEST(LogSanitize, CutsAfter200UserPerceivedCharacters) {
  // The family emoji joined by zero-width joiners and the "e" with a combining accent each count
  // as one character, so 201 units keep 200 and gain an ellipsis.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  const std::string accented = "e\u0301";
  struct Case {
    std::string unit;
  } units[] = {{"a"}, {family}, {accented}};
  for (const auto& [unit] : units) {
    EXPECT_EQ(sanitize("error", repeat(unit, 200)), repeat(unit, 200)) << unit;
    EXPECT_EQ(sanitize("error", repeat(unit, 201)), repeat(unit, 200) + "\u2026") << unit;
  }
}

TEST(LogSanitize, EscapesControlCharactersAfterTheCut) {
  EXPECT_EQ(sanitize("error", "line one\nevent=forged\r\tx\x01\x7F"), "line one\\nevent=forged\\r\\tx\\u0001\\u007F");
  // U+2028 and U+0085, line breaks outside ASCII, are escaped in the same way.
  EXPECT_EQ(sanitize("error", "a\u2028b\u0085c"), "a\\u2028b\\u0085c");
  // 200 line breaks are 200 characters, kept whole, then escaped.
  EXPECT_EQ(sanitize("error", repeat("\n", 200)), repeat("\\n", 200));
  // A marker split by a break is no marker, but the break is still escaped.
  EXPECT_EQ(sanitize("error", "bearer\nx"), "bearer\\nx");
}

// 8 threads each write 50 records, so 400 whole lines are expected; a line torn by another thread
// would fail the substring checks below.
TEST(LogWrite, OneWholeLinePerRecordOnStderr) {
  StderrCapture capture;

  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        PlinthmarkLog::write({{"event", "publish_failed"},
                              {"error", "bad\nevent=forged " + std::to_string(t)},
                              {"count", i},
                              {"access_token", "secret-value"}},
                             "warn");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Its only key is sensitive, so nothing is written and the total stays at 400.
  PlinthmarkLog::write({{"password", "x"}}, "info");  // writes nothing

  std::istringstream in(capture.text());
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // With access_token dropped, count is the first key to follow the level tag.
    EXPECT_NE(line.find("] Plinthmark[warn] count="), std::string::npos) << line;
    EXPECT_NE(line.find(" error=bad\\nevent=forged "), std::string::npos) << line;
    EXPECT_EQ(line.find("secret-value"), std::string::npos) << line;
  }
  EXPECT_EQ(lines, kThreads * kEach);
}

}  // namespace
