// `tabula unwrap EXE DIR [--keep-setid]`: what an installer carries, extracted into a new or
// empty folder (payload::UnwrapInstaller).
#include <string>

#include "payload/operations.h"
#include "tools/cli.h"

namespace cli {

int Unwrap(int argc, char** argv) {
  payload::UnwrapOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--keep-setid") {
      options.keepSetid = true;
    } else {
      const int status = TakeOperand(argv[0], arg, {&options.exe, &options.target},
                                     "needs an installer and a directory");
      if (status >= 0) return status;
    }
  }
  if (options.target.empty()) return Usage(argv[0], "needs an installer and a directory");
  return payload::UnwrapInstaller(options);
}

}  // namespace cli
