// The program's entry: the worker child, help, version, or the server.
#pragma once

#include <span>
#include <string>

namespace vorn_mcp {

// Gives the exit status.
int main(std::span<const std::string> args);

}  // namespace vorn_mcp
