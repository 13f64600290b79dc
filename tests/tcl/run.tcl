# Runs one tcltest suite of the tb:: layer in a fresh interpreter and exits with status 1
# when any test failed or none ran, so CTest sees the outcome.
#   vesselsh run.tcl static suite.test ?tcltest options?   the package linked into the runtime
#   tclsh8.6 run.tcl package suite.test ?tcltest options?  libtb4tcl.so through TCLLIBPATH
# The package is loaded here, so suites just use the tb:: commands. The namespace tbtest
# gives suites what differs between the two ways of loading, and a few shared helpers.
package require tcltest 2.5

namespace eval tbtest {
    variable how [lindex $::argv 0]

    # The script line that loads the package into a fresh interpreter of this kind (a child
    # interpreter or a child process of the same executable).
    proc loadScript {} {
        variable how
        if {$how eq "static"} {return {load {} Tb4tcl}}
        return {package require Tb4tcl}
    }

    # Loads the package into a child interpreter.
    proc loadInto {child} {
        variable how
        if {$how eq "static"} {
            load {} Tb4tcl $child
        } else {
            $child eval [list set ::auto_path $::auto_path]
            $child eval {package require Tb4tcl}
        }
    }

    # Runs a script in a child process of this same interpreter executable, with the
    # package loaded; returns what it printed (stdout and stderr) and its exit status.
    # An executable built for another machine runs under the emulator command that
    # VESSEL_EMULATOR holds, and so must its children.
    proc runChild {script} {
        set file [tcltest::makeFile "[loadScript]\n$script" child-[incr ::tbtest::children].tcl]
        set status 0
        set emulator {}
        if {[info exists ::env(VESSEL_EMULATOR)]} {set emulator $::env(VESSEL_EMULATOR)}
        if {[catch {exec {*}$emulator [info nameofexecutable] $file 2>@1} out options]} {
            set status [lindex [dict get $options -errorcode] end]
            if {![string is integer -strict $status]} {set status -1}
        }
        return [list $status $out]
    }
    variable children 0

    # Writes a datafile from its JSON form with the `tabula` tool; returns the file's path.
    proc writeDatafile {name json} {
        set path [file join [tcltest::temporaryDirectory] $name]
        file delete $path
        exec $::env(TABULA_TOOL) write $path << $json
        return $path
    }

    # The JSON form of a datafile.
    proc dumpDatafile {path} {
        return [exec $::env(TABULA_TOOL) dump $path]
    }
}

# The message of a script that must fail, or "no error: " and its result: suites compare
# it with the message they expect.
proc failure {script} {
    if {![catch {uplevel 1 $script} message]} {return "no error: $message"}
    return $message
}

# The path of name in the suite's scratch directory.
proc tmp {name} {
    file join [tcltest::temporaryDirectory] $name
}

# The names view v of the datafile at path holds (a bare file name lies in the suite's
# scratch directory), read through a read-only storage of its own.
proc names {path} {
    tb::file open check [tmp $path] -readonly
    set out {}
    tb::loop c check.v {lappend out [tb::get $c name]}
    tb::file close check
    return $out
}

switch -- $tbtest::how {
    static {load {} Tb4tcl}
    package {package require Tb4tcl}
    default {
        puts stderr "usage: run.tcl static|package suite.test ?tcltest options?"
        exit 2
    }
}

# The package under test must be the one just built, not a copy installed on this machine.
if {$tbtest::how eq "package" && [info exists env(TCLLIBPATH)]} {
    set built [file normalize [file join [lindex $env(TCLLIBPATH) 0] tb4tcl libtb4tcl.so]]
    set loaded [lindex [lsearch -inline -index 1 [info loaded] Tb4tcl] 0]
    if {[file normalize $loaded] ne $built} {
        puts stderr "run.tcl: Tb4tcl was loaded from $loaded, not from $built"
        exit 1
    }
}

set suite [file normalize [lindex $argv 1]]
# Each suite gets its own scratch directory, so suites (and the two runs of one suite) can
# run in parallel.
set tmp [file join [pwd] tmp-tcl-$tbtest::how-[file rootname [file tail $suite]]]
file delete -force $tmp
file mkdir $tmp
tcltest::configure -tmpdir $tmp -testdir [file dirname $suite] {*}[lrange $argv 2 end]

# A suite that calls cleanupTests itself resets the counts: add them up before each reset.
set total 0
set failed 0
proc tbtest::count {args} {
    incr ::total $tcltest::numTests(Total)
    incr ::failed $tcltest::numTests(Failed)
}
trace add execution tcltest::cleanupTests enter tbtest::count

source $suite

tcltest::cleanupTests
exit [expr {$failed > 0 || $total == 0}]
