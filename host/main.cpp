#include <cstdio>

#include "host/command_line.h"

int main(int argc, char** argv) {
  return talvenrik::runMain(argc, argv, stdout, stderr);
}
