// `tabula keygen KEYFILE`: a key pair for signing installers (payload::MakeKeyPairFiles).
#include "payload/operations.h"
#include "tools/cli.h"

namespace cli {

int Keygen(int argc, char** argv) {
  if (argc != 2) return Usage(argv[0], "needs a key file name");
  return payload::MakeKeyPairFiles(argv[1]);
}

}  // namespace cli
