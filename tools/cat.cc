// `tabula cat EXE PATH`: one file an installer carries, on standard output
// (payload::CatInstallerFile).
#include "payload/operations.h"
#include "tools/cli.h"

namespace cli {

int Cat(int argc, char** argv) {
  if (argc != 3) return Usage(argv[0], "needs an installer and a path");
  return payload::CatInstallerFile(argv[1], argv[2]);
}

}  // namespace cli
