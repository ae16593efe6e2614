/*
 * Carries out the account, portfolio and rendering commands against the HostSession it is given.
 * Most methods change the session, then read the state back from it and hand host::print one JSON
 * document and one text version of the same facts; setRendering prints the choices it was passed
 * instead of reading them back. The Output fixed at construction decides which of the two forms is
 * printed. Every method returns kExitOK.
 */
#include "host/cli/commands.h"

#include "host/core/visible.h"

namespace host {

// Only references are kept, so the session and the console must outlive this object; the output
// mode is fixed here for every later call.
Commands::Commands(HostSession& session, Console& console, Output output)
    : session_(session), console_(console), output_(output) {}

void Commands::print(const nlohmann::json& document, const std::string& text) {
  host::print(console_, output_, document, text);
}

// The account and the chosen portfolio are each read once, so the text and the JSON describe the
// same moment.
int Commands::status() {
  const AccountState now = session_.account();
  const auto portfolio = session_.chosenPortfolio();
  // The warning goes to the console as a note in both output modes, apart from the printed
  // document, and is also copied into the JSON under its own key.
  if (now.baseURLWarning) console_.note("plinthmark: " + visible(*now.baseURLWarning));
  // portfolio_id is written as JSON null rather than left out when no portfolio is chosen, so the
  // key is always there; base_url_warning is added only when a warning exists.
  nlohmann::json document{{"status", now.status},
                          {"base_url", now.baseURL},
                          {"token_stored", now.tokenStored},
                          {"portfolio_id", portfolio ? nlohmann::json(*portfolio) : nlohmann::json(nullptr)}};
  if (now.baseURLWarning) document["base_url_warning"] = *now.baseURLWarning;
  // The choices every face goes by unless a run says otherwise, whichever face made them.
  const RenderChoices rendering = session_.renderChoices();
  // The same nameOf strings feed both forms, so a script that reads the JSON sees the words the
  // text shows.
  const std::string raw(nameOf(rendering.raw)), metadata(nameOf(rendering.metadata));
  document["raw"] = raw;
  document["metadata"] = metadata;
  print(document, "Status: " + visible(now.status) + "\nBase URL: " + visible(now.baseURL) +
                      "\nPersonal access token: " + (now.tokenStored ? "stored" : "not stored") +
                      "\nPortfolio: " + (portfolio ? visible(*portfolio) : "not chosen") + "\nRaw files: " + raw +
                      "\nMetadata: " + metadata + "\n");
  return kExitOK;
}

// The account is read again after the press because the press is what changes the status; only the
// new status is printed.
int Commands::pressButton(const std::string& identifier) {
  session_.press(identifier);
  const AccountState now = session_.account();
  print({{"status", now.status}}, "Status: " + visible(now.status) + "\n");
  return kExitOK;
}

int Commands::connect() {
  // The waiting note appears only in text mode, so a --json run prints nothing but its one
  // document.
  if (output_ == Output::text) console_.note("Sign in to Plinthmark in your browser; waiting for it to finish.");
  return pressButton("connect");
}

int Commands::disconnect() { return pressButton("disconnect"); }

int Commands::setBaseURL(const std::string& url) {
  session_.setAccountField(kBaseURLField, url);
  // The plug-in puts its default in place of an entry that is not a URL: show what it kept.
  const AccountState now = session_.account();
  print({{"base_url", now.baseURL}}, "Base URL: " + visible(now.baseURL) + "\n");
  return kExitOK;
}

// An empty optional is passed through to the session; the message follows the tokenStored value
// read back afterwards, not whether a token was given.
int Commands::setToken(const std::optional<std::string>& token) {
  session_.setAccountField(kTokenField, token);
  const AccountState now = session_.account();
  print({{"token_stored", now.tokenStored}, {"status", now.status}},
        std::string(now.tokenStored ? "Personal access token stored." : "Personal access token removed.") +
            "\nStatus: " + visible(now.status) + "\n");
  return kExitOK;
}

int Commands::portfolios() {
  // Marked is where the next publish goes, not merely what the list shows first.
  const auto [panel, chosen] = session_.destinationsAndChoice();
  nlohmann::json list = nlohmann::json::array();
  std::string text;
  for (const auto& option : panel.options) {
    // When no portfolio is chosen, chosen is empty and no row is marked.
    const bool selected = chosen == option.id;
    list.push_back({{"id", option.id}, {"title", option.title}, {"selected", selected}});
    text += (selected ? "* " : "  ") + visible(option.id) + "  " + visible(option.title) + "\n";
  }
  // The empty-list message is printed whenever the panel has one; the hint is printed only when at
  // least one option is listed.
  if (panel.empty) text += visible(*panel.empty) + "\n";
  if (panel.hint && !panel.options.empty()) text += "\n" + visible(*panel.hint) + "\n";
  const auto orNull = [](const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
  };
  // In the JSON, message is the empty-list text if there is one and otherwise the hint, even when
  // the list is empty.
  print(
      {{"portfolios", list}, {"selected", orNull(chosen)}, {"message", orNull(panel.empty ? panel.empty : panel.hint)}},
      text);
  return kExitOK;
}

int Commands::use(const std::string& portfolioID) {
  // What is printed comes from the option the session returns, not from the ID that was typed.
  const DestinationPanel::Option chosen = session_.choosePortfolio(portfolioID);
  print({{"portfolio_id", chosen.id}, {"title", chosen.title}},
        "Publishing to " + visible(chosen.title) + " (" + visible(chosen.id) + ").\n");
  return kExitOK;
}

int Commands::setRendering(const RenderChoices& choices) {
  session_.setRenderChoices(choices);
  const std::string raw(nameOf(choices.raw)), metadata(nameOf(choices.metadata));
  // Any metadata policy other than authorship or all is worded as no metadata.
  print({{"raw", raw}, {"metadata", metadata}},
        "Raw files are rendered from their " +
            std::string(choices.raw == RawRendering::preview ? "camera's preview" : "sensor data, developed") +
            "; published photos keep " +
            (choices.metadata == MetadataPolicy::authorship ? "their authorship metadata, without the place"
             : choices.metadata == MetadataPolicy::all      ? "all their metadata, the place included"
                                                            : "no metadata") +
            ".\n");
  return kExitOK;
}

}  // namespace host
