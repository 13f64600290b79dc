// What the subcommands share (cli.h) besides the table: their operands, and the scan options
// of wrap and update.
#include "tools/cli.h"

namespace cli {

bool ScanOption(int argc, char** argv, int& i, ScanOptions& options) {
  const std::string arg = argv[i];
  if (arg == "--exclude" && i + 1 < argc) {
    options.excludes.push_back(argv[++i]);
  } else if (arg == "--follow-links") {
    options.followLinks = true;
  } else if (arg == "--keep-setid") {
    options.keepSetid = true;
  } else {
    return false;
  }
  return true;
}

int TakeOperand(const char* command, const std::string& arg,
                std::initializer_list<std::string*> operands, const char* tooMany) {
  if (arg.size() > 1 && arg[0] == '-') return Usage(command, "unknown option " + arg);
  for (std::string* operand : operands)
    if (operand->empty()) {
      *operand = arg;
      return -1;
    }
  return Usage(command, tooMany);
}

}  // namespace cli
