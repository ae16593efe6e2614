// How a request through the platform's session fails, for the tests of https and HTTP alike.
#pragma once

#include "platform/http.h"

namespace testing_http {

// The code of the URLError that `request` fails with, or 0 when it does not fail that way.
inline int failureCode(platform::URLSession& session, const platform::URLRequest& request) {
  try {
    session.perform(request);
  } catch (const platform::URLError& error) {
    return error.code();
  }
  return 0;
}

}  // namespace testing_http
