// `tabula wrap SRC_DIR -o OUT ...`: an installer built from a folder (payload::WrapInstaller).
#include <string>

#include "payload/operations.h"
#include "tools/cli.h"

namespace cli {

int Wrap(int argc, char** argv) {
  payload::WrapOptions options;
  options.runtime = payload::DefaultRuntime();
  // Decision: the Tcl script library is bundled unless --host-tcl says otherwise, so that an
  // installer runs on hosts without Tcl or with another patch level. --bundle-tcl stays
  // accepted for the scripts that pass it.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (ScanOption(argc, argv, i, options.scan)) {
      continue;
    } else if (arg == "--reproducible") {
      options.reproducible = true;
    } else if ((arg == "-o" || arg == "--output") && hasValue) {
      options.out = argv[++i];
    } else if (arg == "--runtime" && hasValue) {
      options.runtime = argv[++i];
    } else if (arg == "--tcl-library" && hasValue) {
      options.library = argv[++i];
      options.bundle = true;
    } else if (arg == "--bundle-tcl" || arg == "--host-tcl") {
      options.bundle = arg == "--bundle-tcl";
    } else if (arg == "--sign" && hasValue) {
      options.signFile = argv[++i];
    } else if (arg == "--trust" && hasValue) {
      options.trustFile = argv[++i];
    } else if (arg == "--store") {
      options.store = true;
    } else if (arg == "--per-file") {
      options.perFile = true;
    } else if (arg == "--force") {
      options.force = true;
    } else {
      const int status = TakeOperand(argv[0], arg, {&options.src}, "more than one folder given");
      if (status >= 0) return status;
    }
  }
  if (options.src.empty() || options.out.empty())
    return Usage(argv[0], "needs a folder and -o OUT");
  if (!options.trustFile.empty() && options.signFile.empty())
    return Usage(argv[0], "--trust needs --sign");
  return payload::WrapInstaller(options);
}

}  // namespace cli
