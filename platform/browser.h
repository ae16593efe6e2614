// Opening a web page in the user's browser.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform::browser {

// How the page was handed over.
enum class Launch {
  browser,  // $BROWSER was started
  xdgOpen,  // xdg-open was started
  printed,  // nothing could be started; the address went to stderr for the user to open by hand
};

// Starts $BROWSER (when set and not empty) with `url` as its one argument, else xdg-open, without a
// shell and without waiting for it. The program is reaped when it ends; if it ends with a failure,
// or nothing can be started, the address is printed to stderr instead:
// "Open this address in your browser to sign in: <url>".
Launch open(const std::string& url);

// Starts $BROWSER, else xdg-open, on `url` the same way (no shell, the default signal dispositions,
// stdin and stdout on /dev/null) and leaves the rest to the caller: the pid, for the caller to reap,
// or none when nothing could be started. Nothing is printed.
std::optional<pid_t> start(const std::string& url);

}  // namespace platform::browser
