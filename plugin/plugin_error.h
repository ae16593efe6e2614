// The error the plug-in raises toward the host.
#pragma once

#include <exception>
#include <string>

class PlinthmarkPluginError : public std::exception {
 public:
  enum class Kind { invalidSettings, network, invalidAction, invalidTaskFiles };

  static PlinthmarkPluginError invalidSettings(std::string message) { return {Kind::invalidSettings, std::move(message)}; }
  static PlinthmarkPluginError network(std::string message) { return {Kind::network, std::move(message)}; }
  static PlinthmarkPluginError invalidAction() { return {Kind::invalidAction, "Unknown publish action."}; }
  static PlinthmarkPluginError invalidTaskFiles() { return {Kind::invalidTaskFiles, "No rendered files to publish."}; }

  Kind kind() const { return kind_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  PlinthmarkPluginError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
  Kind kind_;
  std::string description_;
};
