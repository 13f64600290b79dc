// `tabula ls EXE`: the files an installer carries, listed (payload::ListInstaller).
#include "payload/operations.h"
#include "tools/cli.h"

namespace cli {

int List(int argc, char** argv) {
  if (argc != 2) return Usage(argv[0], "needs an installer");
  return payload::ListInstaller(argv[1]);
}

}  // namespace cli
