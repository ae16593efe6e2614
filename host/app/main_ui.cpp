#include "host/cli/cli.h"
#include "host/page/ui.h"

// plinthmark with the page in: what `plinthmark ui` runs as.
int main(int argc, char** argv) { return host::hostMain(argc, argv, &host::runUI); }
