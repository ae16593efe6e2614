/*
 * Makes the memory private first, then runs the program without the page.
 */
#include "host/app/private_memory.h"
#include "host/cli/cli.h"

int main(int argc, char** argv) {
  host::keepMemoryPrivate();
  return host::hostMain(argc, argv);
}
