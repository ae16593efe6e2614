// Choosing a portfolio and publishing, against the real sandbox with the real bundle.
#include "e2e/sandbox_fixture.h"

#include <set>

namespace e2e {
namespace {

constexpr const char* kLandscapes = "pf_9f3c2a71d4e8";
constexpr const char* kClientProofs = "pf_4b8e0d6c1a27";

TEST_F(EndToEnd, ListsThePortfoliosAndRemembersTheChoice) {
  signInWithToken();
  const json listed = parse(plinthmark({"portfolios", "--json"}));
  ASSERT_EQ(listed["portfolios"].size(), 4u) << listed;
  EXPECT_EQ(listed["portfolios"][0]["id"], kLandscapes);
  // Nothing chosen yet: nothing marked anywhere, and publishing refuses until the user chooses.
  EXPECT_TRUE(listed["selected"].is_null()) << listed;
  for (const auto& portfolio : listed["portfolios"]) EXPECT_FALSE(portfolio["selected"].get<bool>());
  EXPECT_TRUE(listed["portfolios"][1]["title"].is_string());
  EXPECT_EQ(plinthmark({"portfolios"}).out.find("* "), std::string::npos);
  EXPECT_TRUE(parse(plinthmark({"status", "--json"}))["portfolio_id"].is_null());
  const Outcome refused = plinthmark({"publish", makePhoto("Early.png", 64, 48).string()});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_NE(refused.err.find("Choose a portfolio before publishing.\n"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("plinthmark use ID"), std::string::npos) << refused.err;

  sandbox_.admin("POST", "reset-counters");
  const Outcome used = plinthmark({"use", kClientProofs});
  ASSERT_EQ(used.exitStatus, 0) << used.err;
  EXPECT_NE(used.out.find(kClientProofs), std::string::npos);
  // The portfolios the choice is checked against are the ones the plug-in's settings take it from.
  EXPECT_EQ(sandbox_.admin("GET", "counters")["GET /api/v1/portfolios"], 1) << "one question to the service";
  const json again = parse(plinthmark({"portfolios", "--json"}));
  EXPECT_EQ(again["selected"], kClientProofs);
  EXPECT_FALSE(again["portfolios"][0]["selected"].get<bool>());
  EXPECT_TRUE(again["portfolios"][1]["selected"].get<bool>());
  EXPECT_EQ(parse(plinthmark({"status", "--json"}))["portfolio_id"], kClientProofs);

  const Outcome text = plinthmark({"portfolios"});
  EXPECT_NE(text.out.find(std::string("* ") + kClientProofs), std::string::npos) << text.out;

  const Outcome unknown = plinthmark({"use", "pf_nonexistent"});
  EXPECT_EQ(unknown.exitStatus, 1);
  EXPECT_NE(unknown.err.find("pf_nonexistent"), std::string::npos);
  EXPECT_EQ(parse(plinthmark({"status", "--json"}))["portfolio_id"], kClientProofs);

  // Without the host's settings the plug-in still goes to its own last portfolio, and all say so.
  fs::remove(home_.path() / "config" / "plinthmark" / "actions.json");
  EXPECT_EQ(parse(plinthmark({"status", "--json"}))["portfolio_id"], kClientProofs);
  EXPECT_EQ(parse(plinthmark({"portfolios", "--json"}))["selected"], kClientProofs);
  const json published = parse(plinthmark({"publish", "--json", makePhoto("Late.png", 64, 48).string()}));
  EXPECT_EQ(published["portfolio_id"], kClientProofs);
  EXPECT_NE(published["results"][0]["url"].get<std::string>().find(kClientProofs), std::string::npos) << published;
  expectNoSecretIn(everything_);
}

TEST_F(EndToEnd, PublishesTwentyPhotosFourAtATimeAndARepeatCreatesNothing) {
  signInWithToken();
  ASSERT_EQ(plinthmark({"use", kLandscapes}).exitStatus, 0);
  const char* formats[] = {"png", "jpg", "tif", "webp"};
  std::vector<std::string> args{"publish", "--jobs", "4", "--json"};
  for (int i = 0; i < 20; ++i) {
    // Landscape, portrait and small ones, in four formats.
    const int width = i % 3 == 0 ? 2600 + 40 * i : i % 3 == 1 ? 1200 : 500 + 10 * i;
    const int height = i % 3 == 0 ? 1700 : i % 3 == 1 ? 2500 + 30 * i : 400;
    args.push_back(makePhoto("photo-" + std::to_string(i) + "." + formats[i % 4], width, height).string());
  }
  const Outcome first = plinthmark(args);
  ASSERT_EQ(first.exitStatus, 0) << first.out << first.err;
  const json published = parse(first);
  EXPECT_EQ(published["published"], 20);
  EXPECT_EQ(published["failed"], 0);
  ASSERT_EQ(published["results"].size(), 20u);
  const std::string link = sandbox_.baseURL() + "/dashboard/portfolio/" + kLandscapes;
  for (const auto& result : published["results"]) {
    EXPECT_EQ(result["status"], "published") << result;
    EXPECT_EQ(result["url"], link) << result;
  }

  const json media = sandbox_.media();
  ASSERT_EQ(media.size(), 20u) << media;
  std::set<std::string> titles;
  for (const auto& item : media) {
    titles.insert(item["title"].get<std::string>());
    EXPECT_EQ(item["portfolio_id"], kLandscapes);
    EXPECT_EQ(item["filename"], item["title"].get<std::string>() + ".jpg");
    // What reached the service: a JPEG with the long edge 2048, or smaller when the photo was smaller.
    const vips::VImage stored =
        vips::VImage::new_from_file((sandbox_.dataDir() / "media" / (item["id"].get<std::string>() + ".jpg")).c_str());
    const int longEdge = std::max(stored.width(), stored.height());
    const int index = std::stoi(item["title"].get<std::string>().substr(6));
    if (index % 3 == 2) {
      EXPECT_EQ(longEdge, 500 + 10 * index) << item;
    } else {
      EXPECT_EQ(longEdge, 2048) << item;
    }
  }
  EXPECT_EQ(titles.size(), 20u);

  // Everything again, and one of them on its own: the service recognises each one.
  const Outcome again = plinthmark(args);
  EXPECT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_EQ(parse(again)["published"], 20);
  const Outcome one = plinthmark({"publish", args[7]});
  EXPECT_EQ(one.exitStatus, 0) << one.err;
  EXPECT_NE(one.out.find(link), std::string::npos) << one.out;
  EXPECT_EQ(sandbox_.media().size(), 20u);
  expectNoSecretIn(everything_);
}

TEST_F(EndToEnd, AsIsHandsJPEGsOverUnchangedAndRefusesOthers) {
  signInWithToken();
  ASSERT_EQ(plinthmark({"use", kLandscapes}).exitStatus, 0);
  const fs::path jpeg = makePhoto("original.jpg", 3000, 2000);
  const fs::path png = makePhoto("not-a-jpeg.png", 300, 200);
  const fs::path disguised = home_.path() / "photos" / "disguised.jpg";
  fs::copy_file(png, disguised);

  const Outcome outcome = plinthmark({"publish", "--as-is", "--json", jpeg.string(), png.string(), disguised.string()});
  EXPECT_EQ(outcome.exitStatus, 1);
  const json results = parse(outcome)["results"];
  // Written photo by photo, it is still the document the JSON library itself prints.
  EXPECT_EQ(outcome.out, parse(outcome).dump(2) + "\n");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]["status"], "published");
  EXPECT_EQ(results[1]["status"], "failed");
  EXPECT_NE(results[1]["message"].get<std::string>().find("Not a JPEG"), std::string::npos);
  EXPECT_EQ(results[2]["status"], "failed");
  const json media = sandbox_.media();
  ASSERT_EQ(media.size(), 1u);
  // Unchanged: the very bytes of the file, at its own size.
  const std::string stored =
      testing_host::readFile(sandbox_.dataDir() / "media" / (media[0]["id"].get<std::string>() + ".jpg"));
  EXPECT_EQ(stored, testing_host::readFile(jpeg));

  // Only what decodes as a JPEG goes, and a folder is called one.
  const fs::path magic = home_.path() / "photos" / "magic.jpg";
  testing_host::writeFile(magic, std::string("\xFF\xD8\xFF\xE0\x00\x10JF", 8));
  const fs::path folder = home_.path() / "photos" / "folder.jpg";
  fs::create_directories(folder);
  const json refused = parse(plinthmark({"publish", "--as-is", "--json", magic.string(), folder.string()}))["results"];
  EXPECT_NE(refused[0]["message"].get<std::string>().find("Not a JPEG"), std::string::npos) << refused;
  EXPECT_EQ(refused[1]["message"], "Is a folder, not a photo.");
  EXPECT_EQ(sandbox_.media().size(), 1u);

  // A JPEG cut to a third of its length: its header decodes, its image does not end.
  const fs::path cut = home_.path() / "photos" / "interrupted copy.jpg";
  const std::string whole = testing_host::readFile(jpeg);
  testing_host::writeFile(cut, whole.substr(0, whole.size() / 3));
  const json cutShort = parse(plinthmark({"publish", "--as-is", "--json", cut.string()}))["results"][0];
  EXPECT_EQ(cutShort["status"], "failed");
  EXPECT_FALSE(cutShort["retryable"].get<bool>());
  EXPECT_NE(cutShort["message"].get<std::string>().find("interrupted copy.jpg is cut short"), std::string::npos)
      << cutShort;
  EXPECT_EQ(sandbox_.media().size(), 1u);
}

// A small photo is sent from the one read its key was taken from, a large one streamed from the
// file: the service keeps the very bytes of each.
TEST_F(EndToEnd, SmallAndLargePhotosReachTheServiceByteForByte) {
  signInWithToken();
  ASSERT_EQ(plinthmark({"use", kLandscapes}).exitStatus, 0);
  const fs::path small = makePhoto("small.jpg", 64, 48);
  // What some cameras append after the image leaves it whole, and makes it large.
  const fs::path large = home_.path() / "photos" / "large.jpg";
  testing_host::writeFile(large, testing_host::readFile(small) + std::string(3 * 1048576, '\x42'));

  const Outcome outcome = plinthmark({"publish", "--as-is", "--json", small.string(), large.string()});
  ASSERT_EQ(outcome.exitStatus, 0) << outcome.out << outcome.err;
  std::multiset<std::string> stored;
  for (const auto& item : sandbox_.media()) {
    stored.insert(testing_host::readFile(sandbox_.dataDir() / "media" / (item["id"].get<std::string>() + ".jpg")));
  }
  EXPECT_EQ(stored, (std::multiset<std::string>{testing_host::readFile(small), testing_host::readFile(large)}));
}

TEST_F(EndToEnd, APhotoWhoseNameIsNotUTF8IsStillPublished) {
  signInWithToken();
  ASSERT_EQ(plinthmark({"use", kLandscapes}).exitStatus, 0);
  // Named on a system that wrote Latin-1: "Café" with a lone 0xE9.
  const fs::path rendered = home_.path() / "photos" / "Caf\xe9 rendered.png";
  fs::copy_file(makePhoto("a.png", 120, 90), rendered);
  const fs::path asIs = home_.path() / "photos" / "Caf\xe9 as-is.jpg";
  fs::copy_file(makePhoto("b.jpg", 120, 90), asIs);

  const Outcome first = plinthmark({"publish", "--json", rendered.string()});
  EXPECT_EQ(first.exitStatus, 0) << first.out << first.err;
  const Outcome second = plinthmark({"publish", "--as-is", "--json", asIs.string()});
  EXPECT_EQ(second.exitStatus, 0) << second.out << second.err;
  std::set<std::string> names;
  for (const auto& media : sandbox_.media()) names.insert(media["filename"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"Caf\uFFFD rendered.jpg", "Caf\uFFFD as-is.jpg"}));
  EXPECT_TRUE(fs::is_empty(home_.path() / "tmp"));
}

TEST_F(EndToEnd, AFailingUploadIsAlertedAndEndsWithStatusOne) {
  signInWithToken();
  ASSERT_EQ(plinthmark({"use", kLandscapes}).exitStatus, 0);
  const fs::path photo = makePhoto("Harbour.png", 800, 600);
  struct Case {
    int status;
    std::string body;
    std::string alert;
    bool retryable;
  } cases[] = {
      {422, R"({"error":"Upload rejected","code":"upload_rejected"})",
       "Plinthmark: Publish failed\n\nUpload rejected [upload_rejected]\n", false},
      {503, "",
       "Plinthmark: Publish failed (retryable)\n\nHTTP 503 Publish again when online; the same photo will not be "
       "duplicated.\n",
       true},
      // Worded like advice to try again, yet the plug-in does not class it so: its classification counts.
      {422, R"({"error":"Rejected; publish again tomorrow"})",
       "Plinthmark: Publish failed\n\nRejected; publish again tomorrow\n", false},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(sandbox_.admin("POST", "faults", {{"path", "/api/v1/media"}, {"status", c.status}, {"body", c.body}})
                     .is_null());
    // Not tried again, so that the failure itself is seen.
    const Outcome failed = plinthmark({"publish", "--retries", "0", "--json", photo.string()});
    EXPECT_EQ(failed.exitStatus, 1) << c.status;
    EXPECT_NE(failed.err.find(c.alert), std::string::npos) << failed.err;
    const json document = parse(failed);
    EXPECT_EQ(document["failed"], 1);
    EXPECT_EQ(document["retryable"], c.retryable ? 1 : 0);
    EXPECT_EQ(document["results"][0]["retryable"], c.retryable);
  }
  EXPECT_EQ(sandbox_.media().size(), 0u);

  // In text: the failure, and the summary; then, with the fault gone, the same photo publishes.
  ASSERT_FALSE(sandbox_.admin("POST", "faults", {{"path", "/api/v1/media"}, {"status", 503}}).is_null());
  const Outcome text = plinthmark({"publish", "--retries", "0", photo.string()});
  EXPECT_EQ(text.exitStatus, 1);
  EXPECT_NE(text.out.find("0 published, 1 failed (1 worth publishing again)."), std::string::npos) << text.out;
  EXPECT_EQ(plinthmark({"publish", photo.string()}).exitStatus, 0);
  EXPECT_EQ(sandbox_.media().size(), 1u);
  expectNoSecretIn(everything_);
}

// A service that answers every upload with a redirect to itself: the photo goes a few times, the
// run says why it stopped, and publishing again, which could not help, is not tried.
TEST_F(EndToEnd, AnUploadInARedirectLoopEndsWithItsOwnMessageAndIsNotRetried) {
  signInWithToken();
  ASSERT_EQ(plinthmark({"use", kLandscapes}).exitStatus, 0);
  const fs::path photo = makePhoto("Loop.png", 320, 200);
  ASSERT_FALSE(sandbox_
                   .admin("POST", "faults",
                          {{"path", "/api/v1/media"}, {"count", 100}, {"status", 307}, {"location", "/api/v1/media"}})
                   .is_null());
  sandbox_.admin("POST", "reset-counters");
  const Outcome looped = plinthmark({"publish", "--retries", "3", "--retry-wait", "0", "--json", photo.string()});
  EXPECT_EQ(looped.exitStatus, 1);
  EXPECT_NE(looped.err.find("too many times"), std::string::npos) << looped.err;
  EXPECT_NE(looped.err.find("[TOO_MANY_REDIRECTS]"), std::string::npos) << looped.err;
  const json document = parse(looped);
  EXPECT_EQ(document["failed"], 1);
  EXPECT_EQ(document["retryable"], 0);
  EXPECT_EQ(sandbox_.admin("GET", "counters")["POST /api/v1/media"], 5) << "the photo sent more than five times";
  sandbox_.admin("DELETE", "faults");
  EXPECT_EQ(sandbox_.media().size(), 0u);
}

TEST_F(EndToEnd, APhotoUploadedWithAWarningCountsAsPublished) {
  signInWithToken();
  const fs::path photo = makePhoto("Jetty.png", 320, 200);
  // The service takes the photo but cannot put it in a portfolio it does not know.
  const Outcome json = plinthmark({"publish", "--json", "--portfolio", "pf_gone", photo.string()});
  EXPECT_EQ(json.exitStatus, 0) << json.err;
  const auto document = parse(json);
  EXPECT_EQ(document["published"], 1);
  EXPECT_EQ(document["failed"], 0);
  EXPECT_EQ(document["results"][0]["status"], "published");
  EXPECT_EQ(document["results"][0]["warning"],
            "Uploaded, but portfolio attach reported: Portfolio not found. [portfolio_not_found]");

  const Outcome text = plinthmark({"publish", "--portfolio", "pf_gone", photo.string()});
  EXPECT_EQ(text.exitStatus, 0);
  EXPECT_NE(text.out.find("Warning: Uploaded, but portfolio attach reported: Portfolio not found."), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("1 published (1 with a warning), 0 failed."), std::string::npos) << text.out;
}

TEST_F(EndToEnd, AnUnreadablePhotoIsReportedAndTheOthersStillPublish) {
  signInWithToken();
  ASSERT_EQ(plinthmark({"use", kLandscapes}).exitStatus, 0);
  const fs::path good = makePhoto("Good.png", 900, 700);
  const fs::path bad = home_.path() / "photos" / "Broken.jpg";
  testing_host::writeFile(bad, "not a photo");
  const Outcome outcome = plinthmark({"publish", bad.string(), (home_.path() / "missing.tif").string(), good.string()});
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_NE(outcome.out.find("Broken.jpg: \u201CBroken.jpg\u201D cannot be read: it is not a photo in a format this "
                             "host reads.\n"),
            std::string::npos)
      << outcome.out;
  EXPECT_EQ(outcome.err.find("VIPS"), std::string::npos) << outcome.err;
  EXPECT_EQ(outcome.err.find("Vips"), std::string::npos) << outcome.err;
  EXPECT_NE(outcome.out.find("missing.tif: No such file."), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.out.find("1 published, 2 failed (0 worth publishing again)."), std::string::npos) << outcome.out;
  ASSERT_EQ(sandbox_.media().size(), 1u);
  EXPECT_EQ(sandbox_.media()[0]["title"], "Good");
  // The private folder of rendered photos is gone.
  EXPECT_TRUE(fs::is_empty(home_.path() / "tmp"));
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

TEST_F(EndToEnd, ARefusedTokenEndsWithWhatToRun) {
  ASSERT_EQ(plinthmark({"set", "token"}, "plmk_pat_not_one_the_sandbox_issued\n").exitStatus, 0);
  const fs::path photo = makePhoto("Refused.png", 64, 48);
  const Outcome text = plinthmark({"publish", "--portfolio", kLandscapes, photo.string()});
  EXPECT_EQ(text.exitStatus, 1);
  // The plug-in's alert first, then the host's one line of what to do.
  const auto alert = text.err.find("Plinthmark: Publish failed");
  const auto hint =
      text.err.find("Sign in with: plinthmark connect, or give a personal access token with: plinthmark set token\n");
  ASSERT_NE(alert, std::string::npos) << text.err;
  ASSERT_NE(hint, std::string::npos) << text.err;
  EXPECT_LT(alert, hint);
  const json document = parse(plinthmark({"publish", "--json", "--portfolio", kLandscapes, photo.string()}));
  EXPECT_EQ(document["hint"],
            "Sign in with: plinthmark connect, or give a personal access token with: plinthmark set token");
  EXPECT_FALSE(document["results"][0]["retryable"].get<bool>());
}

}  // namespace
}  // namespace e2e
