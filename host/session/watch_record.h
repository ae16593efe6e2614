// What a watch keeps from one run to the next: the files that were in its folders when it first
// began (what --new-only leaves alone) and the batches it journalled, so that a restart publishes
// what a kill left and knows what was published already. One record per watch (its folders,
// portfolio and way of publishing), in $XDG_STATE_HOME/plinthmark/watches/ (0600 in a 0700 folder),
// held by one process at a time through a lock the kernel lets go of when the process dies; and
// one watch per folder, whatever its options: two watches of one folder would each publish every
// photo, their own way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/file_descriptor.h"

namespace host {

// A file as it was when the watch first began.
struct KnownFile {
  std::string path;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;
};

class WatchRecord {
 public:
  // The record of the watch that `what` describes, made when there is none (begun `nowNs`, in
  // nanoseconds since 1970); HostError when another process holds it or one of its folders
  // (what["folders"]), or it cannot be kept.
  static std::unique_ptr<WatchRecord> open(const std::filesystem::path& folder, const nlohmann::json& what,
                                           std::int64_t nowNs);
  // $XDG_STATE_HOME/plinthmark/watches; HostError when there is no home folder.
  static std::filesystem::path standardFolder();

  ~WatchRecord();
  WatchRecord(const WatchRecord&) = delete;
  WatchRecord& operator=(const WatchRecord&) = delete;

  std::int64_t beganNs() const { return beganNs_; }
  // Made by this open: the watch begins for the first time.
  bool fresh() const { return fresh_; }
  // The files there when the watch first began; none for a record kept before it listed them.
  const std::optional<std::vector<KnownFile>>& before() const { return before_; }
  void keepBefore(std::vector<KnownFile> files);
  const std::vector<std::string>& batches() const { return batches_; }
  // Written through at once, so that a kill right after loses nothing.
  void addBatch(const std::string& id);
  void dropBatch(const std::string& id);

 private:
  WatchRecord(std::filesystem::path file, common::FileDescriptor lock, nlohmann::json what);
  void save();

  std::filesystem::path file_;
  std::vector<common::FileDescriptor> folderLocks_;
  common::FileDescriptor lock_;
  bool fresh_ = false;
  std::optional<std::vector<KnownFile>> before_;
  nlohmann::json what_;
  std::int64_t beganNs_ = 0;
  std::vector<std::string> batches_;
};

}  // namespace host
