#pragma once

namespace host {

// The whole program: parses the command line, loads the plug-in, runs one command; the exit status.
int hostMain(int argc, char** argv);

}  // namespace host
