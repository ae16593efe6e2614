#include "host/app/private_memory.h"
#include "host/cli/cli.h"
#include "host/page/ui.h"

// plinthmark with the page in: what `plinthmark ui` runs as.
int main(int argc, char** argv) {
  host::keepMemoryPrivate();
  return host::hostMain(argc, argv, &host::runUI);
}
