// local-zarnexcloud: the back end, the tunnel server, the configuration sync service and the
// job runner in one process, run from a console or under a service manager.
#include "cloud/bl/schema.h"
#include "cloud/main/program.h"

int main(int argc, char** argv) {
  return zc::cloud::main::RunProgram(argc, argv, zc::cloud::main::ServerOptions{}, [] { return zc::bl::RegisterSchema(); });
}
