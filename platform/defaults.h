// User defaults: one application's preferences domain as a JSON object in a file.
//
// The file is $XDG_CONFIG_HOME/<domain>/preferences.json (~/.config when unset), 0600 in a 0700
// folder. Writes are atomic and serialised across threads and processes; reads see the latest
// write of any process and cost no parse while the file is unchanged.
//
// A dictionary that only grows, entry by entry (setStringEntry), lives in a journal beside the
// file, preferences.<key>.jsonl: one JSON object per line, appended, so that adding an entry costs
// the same however many there are. Readers see it as the value of its key like any other.
//
// Reads never fail: a file that cannot be read (a folder, another user's file, a symbolic link,
// which is never followed) reads as the defaults, and the reason is logged once. Writes throw
// DefaultsError, whose message names the file and what to do.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace platform {

class DefaultsError : public std::system_error {
 public:
  DefaultsError(int error, std::string message);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Whether a file's keys may be kept in journals beside it (setStringEntry). A file that never has
// any (the secrets) costs one look a read instead of two.
enum class Journals { allowed, none };

class Defaults {
 public:
  // The preferences domain of the running application, made on first use: the program's name
  // (program_invocation_short_name), or PLINTHMARK_PREFERENCES_DOMAIN when that is set, which is
  // how a host names its domain independent of how its executable is called.
  static Defaults& standard();
  static std::string standardDomain();
  // $XDG_CONFIG_HOME/<domain> (~/.config/<domain> when unset); also the home of the domain's secret file.
  static std::filesystem::path folderForDomain(std::string_view domain);
  // The file that standard() keeps, for a reader outside the plug-in that only looks.
  static std::filesystem::path standardFile();

  explicit Defaults(std::filesystem::path file, Journals journals = Journals::allowed);
  ~Defaults();
  Defaults(const Defaults&) = delete;
  Defaults& operator=(const Defaults&) = delete;

  const std::filesystem::path& file() const;
  // Where setStringEntry keeps `key`'s dictionary.
  std::filesystem::path journalFile(std::string_view key) const;

  // Why the file is read as the defaults now (it cannot be read, or it was not a whole JSON object
  // and was set aside by this process), as the sentence the log holds; nothing when it was read,
  // or there is none.
  std::optional<std::string> readProblem() const;
  // Whether a file that was not a whole JSON object was ever set aside here: what it held is lost,
  // so an absent key no longer means that it was never set.
  bool hasSetAsideCopies() const;

  std::optional<nlohmann::json> objectForKey(std::string_view key) const;
  std::optional<std::string> stringForKey(std::string_view key) const;  // nothing for a non-string
  double doubleForKey(std::string_view key) const;                      // 0 when absent or not a number
  std::optional<nlohmann::json::object_t> dictionaryForKey(std::string_view key) const;

  void setObject(std::string_view key, std::optional<nlohmann::json> value);  // nothing removes the key
  void setDouble(std::string_view key, double value);                         // the key stays, holding the value
  void removeObject(std::string_view key);

  // Sets one entry of the dictionary of strings at `key`, replacing an earlier entry of the same
  // name, in a time that does not grow with the dictionary (with Journals::none, in the file). A value at `key` that is
  // not a dictionary of strings is dropped as a whole, leaving this one entry. Entries are flushed to the disk sixteen
  // at a time, outside the domain's locks: a killed process loses none, a power loss may lose the last few.
  void setStringEntry(std::string_view key, const std::string& entryKey, const std::string& value);

  // While one lives on a thread, that thread's reads look at a domain's file once: the first read
  // looks (a stat), the next ones answer from what it found. The reads that make one decision
  // (which address, which token) see one version of the file, for the price of one look; the next
  // decision opens its own, and sees what any program wrote meanwhile. Writes, and reads under the
  // cross-process lock, always look. Nests: an inner one belongs to the outer.
  class OneLook {
   public:
    OneLook();
    ~OneLook();
    OneLook(const OneLook&) = delete;
    OneLook& operator=(const OneLook&) = delete;

   private:
    std::uint64_t outer_;
  };
  // Suspends this thread's OneLook while it lives: for reads after a wait or a lock, which must see
  // what another program did meanwhile.
  class FreshLooks {
   public:
    FreshLooks();
    ~FreshLooks();
    FreshLooks(const FreshLooks&) = delete;
    FreshLooks& operator=(const FreshLooks&) = delete;

   private:
    std::uint64_t outer_;
  };

  // Read, modify and write the whole domain under the cross-process lock, so that no concurrent
  // update is lost. Nothing is written when `change` throws or leaves the domain as it was.
  // `domain` holds the file's keys, not the dictionaries kept in journals: those change through
  // setObject, removeObject and setStringEntry.
  void update(const std::function<void(nlohmann::json::object_t& domain)>& change);

 private:
  void updateKey(std::string_view key, const std::function<void(nlohmann::json::object_t& domain)>& change);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
