# The example installer. `tabula wrap examples -o example-installer` turns this folder into
# one executable; this script is its entry point, and the application it installs is the
# app/ folder beside it, read in place from inside the executable. The front end built into
# the runtime (package "installer") does the work: the command line, the license prompt
# (LICENSE.txt beside this script), progress, the receipt, and an atomic install through a
# staging folder. `example-installer --help` lists what it answers.
#
#   example-installer [--yes] [--quiet] [--force] TARGET
#
# Exit status: 0 installed, 1 failed (the reason on standard error), 2 bad usage.

package require installer

namespace eval ::example {}

# The install step: called once app/ is in the staging folder, before the folder moves to
# the target. Example App writes its log to var/log/example-app.log; the log starts empty.
proc ::example::installed {stage target} {
    close [open $stage/var/log/example-app.log {WRONLY CREAT EXCL} 0o644]
    installer::say "Example App logs to $target/var/log/example-app.log"
}

installer::main -product "Example App 1.0" -source app -install ::example::installed
