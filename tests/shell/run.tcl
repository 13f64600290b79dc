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

# The file offset of the installer mark in a runtime or installer: its magic, kept inverted
# here so that no test file holds a copy of it.
proc markOffset {path} {
    set magic [binary format c* [lmap b {0x76 0xa9 0xba 0xac 0xac 0xba 0xb3 0xd2 0xb2 0xbe 0xad
        0xb4 0xf2 0xf5 0xe5 0xf5} {expr {~$b & 0xff}}]]
    string first $magic [readFile $path]
}

# Flips the bits of the byte at offset at of the file at path (0x55: half of them).
proc flipByte {path at} {
    set f [open $path r+b]
    seek $f $at
    binary scan [read $f 1] cu byte
    seek $f $at
    puts -nonewline $f [binary format c [expr {$byte ^ 0x55}]]
    close $f
}

# Runs a command line as a separate process and returns {status stdout stderr}: status is the
# exit code, or the signal's name when a signal ended it; both outputs are read as UTF-8.
# Options: -dir (the working folder, a fresh empty one by default, so no setup.tcl is there),
# -env (a dict of environment changes, undone after the start), -stdin (text for standard
# input, empty by default), -binary (standard output kept as bytes).
proc run {args} {
    set binary 0
    set dir ""
    set env {}
    set stdin ""
    while {[string match -* [lindex $args 0]]} {
        set args [lassign $args option]
        switch -- $option {
            -binary {set binary 1}
            -dir {set args [lassign $args dir]}
            -env {set args [lassign $args env]}
            -stdin {set args [lassign $args stdin]}
        }
    }
    if {$dir eq ""} {set dir [tcltest::makeDirectory run-here]}
    set errors [file join [tcltest::temporaryDirectory] stderr.txt]
    set input [file join [tcltest::temporaryDirectory] stdin.txt]
    writeFile $input $stdin
    set saved [pwd]
    dict for {name value} $env {set ::env($name) $value}
    cd $dir
    try {
        set pipe [open |[list {*}$args 2> $errors < $input] r]
    } finally {
        cd $saved
        dict for {name value} $env {unset ::env($name)}
    }
    fconfigure $pipe {*}[expr {$binary ? {-translation binary} : {-encoding utf-8}}]
    set out [read $pipe]
    set status 0
    if {[catch {close $pipe} message options]} {
        set code [dict get $options -errorcode]
        switch -- [lindex $code 0] {
            CHILDSTATUS - CHILDKILLED {set status [lindex $code 2]}
            default {return -options $options $message}
        }
    }
    set err [encoding convertfrom utf-8 [readFile $errors]]
    file delete $errors $input
    list $status $out $err
}

# Runs the suite's datafile tool (::tabula) with args, as run does.
proc tool {args} {
    run $::tabula {*}$args
}

source $suite

set total $tcltest::numTests(Total)
set failed $tcltest::numTests(Failed)
tcltest::cleanupTests
exit [expr {$failed > 0 || $total == 0}]
