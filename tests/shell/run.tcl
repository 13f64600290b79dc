# Runs one tcltest suite in a fresh interpreter and exits with status 1 when any test failed
# or none ran, so CTest sees the outcome. Usage: vesselsh run.tcl suite.test ?tcltest options?
package require tcltest 2.5

set suite [file normalize [lindex $argv 0]]
# Each suite gets its own scratch directory, so suites can run in parallel.
set tmp [file join [pwd] tmp-[file rootname [file tail $suite]]]
file delete -force $tmp
file mkdir $tmp
tcltest::configure -tmpdir $tmp -testdir [file dirname $suite] {*}[lrange $argv 1 end]

# File helpers the suites share: writeFile creates the parent folders and, when mode is given,
# sets the permissions; both work on raw bytes.
proc writeFile {path bytes {mode ""}} {
    file mkdir [file dirname $path]
    set f [open $path wb]
    puts -nonewline $f $bytes
    close $f
    if {$mode ne ""} {file attributes $path -permissions $mode}
}

proc readFile {path} {
    set f [open $path rb]
    set bytes [read $f]
    close $f
    return $bytes
}

source $suite

set total $tcltest::numTests(Total)
set failed $tcltest::numTests(Failed)
tcltest::cleanupTests
exit [expr {$failed > 0 || $total == 0}]
