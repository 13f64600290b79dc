// What every subcommand of the `tabula` tool shares: the exit codes, Fail and Usage for its
// messages, the durable replace-a-file, and the scan options that wrap and update both take.
// Each subcommand lives in a file of its name (dump.cc, wrap.cc, ...) holding its argument
// parsing; tabula.cc holds the table of subcommands, their usage texts and the dispatch.
#ifndef TOOLS_CLI_H_
#define TOOLS_CLI_H_

#include <initializer_list>
#include <string>

#include "payload/payload.h"
#include "payload/payload_internal.h"
#include "payload/replace_file.h"

namespace cli {

// Exit status: 0 on success, kExitFailure when a file or the input cannot be read or
// written (the reason on standard error), kExitUsage for bad usage.
using payload::kExitFailure;
using payload::kExitUsage;

// Prints "tabula: message" on standard error, with control characters and bytes that are
// not UTF-8 written as \xNN; returns kExitFailure.
using payload::Fail;

// Bad usage of the subcommand command (argv[0]): prints "tabula: command: problem" when a
// problem is given, then the usage of the subcommand's group on standard error; returns
// kExitUsage.
int Usage(const char* command, const std::string& problem = "");

// The durable replace-a-file (payload/replace_file.h).
using payload::ReplacementFile;
using payload::ReplaceOptions;

// Takes the options that choose what a scan carries (--exclude PATTERN, --follow-links,
// --keep-setid) at argv[i], moving i past a value; false when argv[i] is none of them.
bool ScanOption(int argc, char** argv, int& i, ScanOptions& options);

// Takes arg, which none of command's options took, as the first of operands that is still
// empty. -1 when it did; else the usage status, for an unknown option ("-" and more) or for
// an operand too many (the problem tooMany).
int TakeOperand(const char* command, const std::string& arg,
                std::initializer_list<std::string*> operands, const char* tooMany);

// The subcommands, each given the command line from its name on (argv[0]); each returns the
// exit status.
int Dump(int argc, char** argv);
int Write(int argc, char** argv);
int Info(int argc, char** argv);
int Wrap(int argc, char** argv);
int Update(int argc, char** argv);
int List(int argc, char** argv);
int Cat(int argc, char** argv);
int Unwrap(int argc, char** argv);
int Verify(int argc, char** argv);
int Sign(int argc, char** argv);
int Keygen(int argc, char** argv);

}  // namespace cli

#endif  // TOOLS_CLI_H_
