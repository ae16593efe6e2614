#pragma once

#include <atomic>

namespace host {

class HostSession;
class MainLoop;
class AlertPresenter;
struct UIOptions;

// Runs `plinthmark ui`: the page and its web server (runUI in host/page/ui.h).
using UIRunner = int (*)(HostSession& session, MainLoop& loop, AlertPresenter& terminal, const UIOptions& options,
                         const std::atomic<bool>& stop);

// The whole program: parses the command line, loads the plug-in, runs one command; the exit status.
// Without `runUI` (plinthmark, which leaves the page out), `ui` goes on as the program
// plinthmark-ui beside this one, with the same arguments.
int hostMain(int argc, char** argv, UIRunner runUI = nullptr);

}  // namespace host
