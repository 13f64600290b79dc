// `tabula update EXE SRC_DIR ...`: an installer's payload brought in line with a folder in
// place (payload::UpdateInstaller).
#include <string>

#include "payload/operations.h"
#include "tools/cli.h"

namespace cli {

int Update(int argc, char** argv) {
  payload::UpdateOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (ScanOption(argc, argv, i, options.scan)) {
      continue;
    } else if (arg == "--reproducible") {
      options.reproducible = true;
    } else if (arg == "--tcl-library" && i + 1 < argc) {
      options.library = argv[++i];
    } else if (arg == "--sign" && i + 1 < argc) {
      options.signFile = argv[++i];
    } else {
      const int status =
          TakeOperand(argv[0], arg, {&options.exe, &options.src}, "too many arguments");
      if (status >= 0) return status;
    }
  }
  if (options.src.empty()) return Usage(argv[0], "needs an installer and a folder");
  return payload::UpdateInstaller(options);
}

}  // namespace cli
