// What the command line asks of the page (`plinthmark ui`): the one thing the two faces hand each
// other, so it lives below both.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace host {

struct UIOptions {
  std::vector<std::string> inputs;  // photos and folders of photos
  int jobs = 4;                     // photos published at a time
  bool openBrowser = true;
  std::chrono::seconds linger{60};  // how long to wait for the page to come back once it is closed
};

}  // namespace host
