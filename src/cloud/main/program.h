// local-zarnexcloud's program: what main runs, with the options of the assembly (a test's probe
// of the program gives its own listen address, child folder and jobs).
#pragma once

#include <functional>

#include "cloud/main/startup.h"
#include "common/error.h"

namespace zc::cloud::main {

// Blocks the termination signals, reads the environment file and the configuration, registers
// the VMS API schema, and runs the servers until a stop request (exit status 0) or the first
// failure (1).
int RunProgram(int argc, char** argv, ServerOptions opts, const std::function<Error()>& register_schema);

}  // namespace zc::cloud::main
