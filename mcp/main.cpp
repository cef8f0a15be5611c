// vorn-mcp: the command line picks the role, then the server runs on stdio.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "mcp/src/main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return vorn_mcp::main(args);
}
