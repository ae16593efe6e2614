// The two errors of the web-service client.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

// A finished message for the user, with its bracketed code where it has one.
class PlinthmarkAPIError : public std::exception {
 public:
  explicit PlinthmarkAPIError(std::string message) : message(std::move(message)) {}
  PlinthmarkAPIError(std::string message, std::int64_t status) : message(std::move(message)), status(status) {}
  const char* what() const noexcept override { return message.c_str(); }
  std::string message;
  // The HTTP status of the service's error reply the message was made from; 0 for every other
  // failure. The message is for the user; whether trying again can help is also the status's to say.
  std::int64_t status = 0;
};

// An HTTP status that a caller must act on; made by the transport for 401 only.
class HTTPStatusError : public std::exception {
 public:
  explicit HTTPStatusError(std::int64_t statusCode);
  const char* what() const noexcept override { return description_.c_str(); }
  std::int64_t statusCode;

 private:
  std::string description_;  // the generic text a person sees when this reaches them
};

// What a person is shown for any error: the message of a PlinthmarkAPIError, the description of
// every other.
std::string localizedDescription(const std::exception& error);
