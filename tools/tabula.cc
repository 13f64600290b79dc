// tabula: a command-line look inside Tabula datafiles, for installer authors and for
// checking datafiles from outside the engine's own tests; and the tool that builds, checks,
// updates and signs installers.
//
// This file holds the one table of subcommands (name, handler, usage), the usage and help
// texts made from it, and the dispatch. Each subcommand's argument parsing lives in a file
// of its name (dump.cc, wrap.cc, ...), what they share in cli.h, and the installer
// operations themselves in the payload library (payload/operations.h).
//
// Exit status: 0 on success, 1 when a file or the input cannot be read or written (the
// reason on standard error), 2 for bad usage.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/cli.h"

namespace cli {

namespace {

// The two groups of subcommands, each with a help text of its own: the datafile ones in
// `tabula --help`, the installer ones in `tabula wrap --help` (or any of them with --help).
enum class Group { kDatafile, kInstaller };

struct Subcommand {
  const char* name;
  int (*run)(int argc, char** argv);
  Group group;
  const char* usage;  // its lines of the help text
};

// The lines of each subcommand in its group's help text, from "tabula" on (the first line is
// indented by the text).
const char kDumpUsage[] = "tabula dump FILE     print the storage in FILE as JSON\n";
const char kWriteUsage[] =
    "tabula write FILE    write JSON from standard input to FILE as a new datafile\n";
const char kInfoUsage[] =
    "tabula info FILE     show where the datafile lies in FILE and its free areas\n";
const char kWrapUsage[] =
    "tabula wrap SRC_DIR -o OUT [--runtime PATH] [--store] [--force]\n"
    "                   [--host-tcl | --bundle-tcl] [--tcl-library DIR]\n"
    "                   [--sign KEYFILE [--trust PUBKEY]] [--exclude PATTERN]...\n"
    "                   [--follow-links] [--keep-setid] [--reproducible] [--per-file]\n"
    "                            build an installer: the runtime followed by SRC_DIR's files,\n"
    "                            links and permission bits, with Tcl's script library unless\n"
    "                            --host-tcl. --exclude leaves out what matches a glob\n"
    "                            pattern: without \"/\" the name at any depth (*.o), else the\n"
    "                            path from SRC_DIR (docs/*.tmp, /cpp); links that\n"
    "                            leave SRC_DIR are refused unless --follow-links carries\n"
    "                            what they point at; setuid and setgid bits are dropped\n"
    "                            unless --keep-setid; --reproducible (or SOURCE_DATE_EPOCH)\n"
    "                            makes wraps of one tree byte-identical; small files are\n"
    "                            compressed together in packs unless --per-file\n";
const char kLsUsage[] = "tabula ls EXE        list the files an installer carries\n";
const char kCatUsage[] = "tabula cat EXE PATH  write one of them to standard output\n";
const char kUnwrapUsage[] =
    "tabula unwrap EXE DIR [--keep-setid]\n"
    "                            extract them into DIR (new or empty), without setuid and\n"
    "                            setgid bits unless --keep-setid\n";
const char kVerifyUsage[] =
    "tabula verify EXE [--key PUBKEY]\n"
    "                            check the runtime part, every file and the payload's\n"
    "                            structure (and that it is signed with PUBKEY)\n";
const char kUpdateUsage[] =
    "tabula update EXE SRC_DIR [--tcl-library DIR] [--sign KEYFILE]\n"
    "                   [--exclude PATTERN]... [--follow-links] [--keep-setid] [--reproducible]\n"
    "                            bring the payload in line with SRC_DIR, in place\n";
const char kKeygenUsage[] =
    "tabula keygen KEYFILE\n"
    "                            make a key pair: KEYFILE (secret) and KEYFILE.pub\n";
const char kSignUsage[] =
    "tabula sign EXE KEYFILE\n"
    "                            sign an installer\n";

// Every subcommand, in the order of the help texts.
const Subcommand kSubcommands[] = {
    {"dump", Dump, Group::kDatafile, kDumpUsage},
    {"write", Write, Group::kDatafile, kWriteUsage},
    {"info", Info, Group::kDatafile, kInfoUsage},
    {"wrap", Wrap, Group::kInstaller, kWrapUsage},
    {"ls", List, Group::kInstaller, kLsUsage},
    {"cat", Cat, Group::kInstaller, kCatUsage},
    {"unwrap", Unwrap, Group::kInstaller, kUnwrapUsage},
    {"verify", Verify, Group::kInstaller, kVerifyUsage},
    {"update", Update, Group::kInstaller, kUpdateUsage},
    {"keygen", Keygen, Group::kInstaller, kKeygenUsage},
    {"sign", Sign, Group::kInstaller, kSignUsage},
};

// What `tabula --help` says after the subcommands.
const char kDatafileNotes[] =
    "       tabula --help        show this text\n"
    "\n"
    "The JSON form is {\"description\": \"<structure>\", \"views\": {\"<view>\": [<row>, ...]}}\n"
    "with views in the order of the description and each row an array of its values:\n"
    "I and L as integers, F and D as numbers (\"NaN\", \"Infinity\", \"-Infinity\" as strings),\n"
    "S as strings ({\"hex\": ...} when not UTF-8), B as {\"hex\": \"<hex>\"}, V as arrays of "
    "rows.\n"
    "FILE may be another file with a datafile appended to it.\n";

const char kIndent[] = "       ";

// The help text of group. The datafile one names the installer subcommands in one line.
std::string HelpText(Group group) {
  std::string text = group == Group::kDatafile ? "usage: " : "usage:\n";
  std::string installers;
  bool first = true;
  for (const Subcommand& command : kSubcommands) {
    if (command.group == Group::kInstaller)
      installers += (installers.empty() ? "" : "|") + std::string(command.name);
    if (command.group != group) continue;
    text += (first && group == Group::kDatafile ? "" : kIndent) + std::string(command.usage);
    first = false;
  }
  if (group == Group::kDatafile)
    text += kIndent + ("tabula " + installers) +
            " ...\n"
            "                            build and inspect installers (tabula wrap --help)\n" +
            kDatafileNotes;
  return text;
}

const Subcommand* Find(const char* name) {
  for (const Subcommand& command : kSubcommands)
    if (strcmp(name, command.name) == 0) return &command;
  return nullptr;
}

bool IsHelp(const char* arg) {
  return strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0;
}

}  // namespace

int Usage(const char* command, const std::string& problem) {
  const Subcommand* found = command != nullptr ? Find(command) : nullptr;
  if (command != nullptr && !problem.empty())
    fprintf(stderr, "tabula: %s: %s\n", command, problem.c_str());
  fputs(HelpText(found != nullptr ? found->group : Group::kDatafile).c_str(), stderr);
  return kExitUsage;
}

// Runs the subcommand named by argv[1]. An installer subcommand with --help or -h anywhere
// among its arguments shows the installer help instead.
int Run(int argc, char** argv) {
  if (argc == 2 && IsHelp(argv[1])) {
    fputs(HelpText(Group::kDatafile).c_str(), stdout);
    return 0;
  }
  const Subcommand* command = argc >= 2 ? Find(argv[1]) : nullptr;
  if (command == nullptr) return Usage(nullptr);
  if (command->group == Group::kInstaller)
    for (int i = 2; i < argc; ++i)
      if (IsHelp(argv[i])) {
        fputs(HelpText(Group::kInstaller).c_str(), stdout);
        return 0;
      }
  return command->run(argc - 1, argv + 1);
}

}  // namespace cli

int main(int argc, char** argv) {
  return cli::Run(argc, argv);
}
