// The error the plug-in raises toward the host.
#pragma once

#include <exception>
#include <string>

// Built only through the static factories, because the constructor is private. what() returns the
// description, which stays valid only while this object lives.
class PlinthmarkPluginError : public std::exception {
 public:
  // fillHostError sends each kind's position as the error code, so reordering or inserting kinds
  // changes what the host receives.
  enum class Kind { invalidSettings, network, invalidAction, invalidTaskFiles };

  static PlinthmarkPluginError invalidSettings(std::string message) {
    return {Kind::invalidSettings, std::move(message)};
  }
  // `retryable`: the publishing task's own classification, carried to the host with the message.
  static PlinthmarkPluginError network(std::string message, bool retryable = false, bool needsCredential = false) {
    // Only this factory can set the retry and credential flags; every other kind carries both as
    // false.
    return {Kind::network, std::move(message), retryable, needsCredential};
  }
  // These two carry fixed messages and are raised for a foreign action and for an empty file list.
  static PlinthmarkPluginError invalidAction() { return {Kind::invalidAction, "Unknown publish action."}; }
  static PlinthmarkPluginError invalidTaskFiles() { return {Kind::invalidTaskFiles, "No rendered files to publish."}; }

  Kind kind() const { return kind_; }
  bool retryable() const { return retryable_; }
  bool needsCredential() const { return needsCredential_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  PlinthmarkPluginError(Kind kind, std::string description, bool retryable = false, bool needsCredential = false)
      : kind_(kind), description_(std::move(description)), retryable_(retryable), needsCredential_(needsCredential) {}
  Kind kind_;
  std::string description_;
  bool retryable_;
  bool needsCredential_;
};
