// `tabula sign EXE KEYFILE`: an installer signed with a secret key (payload::SignInstaller).
#include "payload/operations.h"
#include "tools/cli.h"

namespace cli {

int Sign(int argc, char** argv) {
  if (argc != 3) return Usage(argv[0], "needs an installer and a key file");
  return payload::SignInstaller(argv[1], argv[2]);
}

}  // namespace cli
