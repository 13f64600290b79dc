# The example installer. `tabula wrap examples -o example-installer` turns this folder into
# one executable; this script is its entry point, and the application it installs is the
# app/ folder beside it, read in place from inside the executable.
#
#   example-installer TARGET
#
# copies app/ into the directory TARGET (made when missing; files already there with the
# same names are replaced), keeping each file's permissions and modification time, and
# writes a receipt, TARGET/install.log, that lists what it installed. On a terminal it draws
# a progress bar; otherwise (a pipe, a log file) it prints one line per file. It ends with a
# summary.
#
# Exit status: 0 when installed; 1 when it fails, with the reason on standard error and the
# files and folders this run created removed again; 2 for bad usage.
#
# The script also runs from the source folder (tclsh8.6 examples/main.tcl TARGET), since it
# finds app/ relative to its own path either way.

package require Tcl 8.6
# The messages go through msgcat, so a translation is one catalogue away.
package require msgcat
namespace import ::msgcat::mc

namespace eval ::installer {
    variable product "Example App 1.0"
    variable program [file tail [info nameofexecutable]]
    variable source [file join [file dirname [file normalize [info script]]] app]
    variable chunk 65536
    # What this run created, oldest first: removed again, newest first, when it fails.
    variable created {}
    # Progress: units done and to do (a file counts its bytes plus one, so empty files move
    # the bar too), and how the display is drawn.
    variable done 0
    variable total 0
    variable terminal [expr {![catch {fconfigure stdout -mode}]}]
    variable columns 80
    if {[info exists ::env(COLUMNS)] && [string is integer -strict $::env(COLUMNS)]
        && $::env(COLUMNS) >= 40} {
        set columns $::env(COLUMNS)
    }
    variable shown ""
}

# The folders and files under dir, as relative paths (folders before what they hold) and
# file sizes: a dict with keys dirs (a list) and files (path -> size). Hidden names count.
proc ::installer::Collect {dir {prefix ""}} {
    set dirs {}
    set files [dict create]
    foreach name [lsort [glob -nocomplain -tails -directory $dir * .*]] {
        if {$name in {. ..}} continue
        set path [file join $dir $name]
        set relative [expr {$prefix eq "" ? $name : "$prefix/$name"}]
        if {[file isdirectory $path]} {
            lappend dirs $relative
            set inner [Collect $path $relative]
            lappend dirs {*}[dict get $inner dirs]
            set files [dict merge $files [dict get $inner files]]
        } else {
            dict set files $relative [file size $path]
        }
    }
    dict create dirs $dirs files $files
}

# The reason of a failed file operation, from its POSIX error code when it has one.
proc ::installer::Reason {message options} {
    set code [dict get $options -errorcode]
    if {[lindex $code 0] eq "POSIX"} {return [lindex $code 2]}
    return $message
}

proc ::installer::Size {bytes} {
    if {$bytes < 1024} {return [mc "%d bytes" $bytes]}
    if {$bytes < 1048576} {return [format "%.1f KB" [expr {$bytes / 1024.0}]]}
    format "%.1f MB" [expr {$bytes / 1048576.0}]
}

# Shows how far the installation is; relative is the file being copied.
proc ::installer::Show {relative} {
    variable done
    variable total
    variable terminal
    variable columns
    variable shown
    set percent [expr {$total ? 100 * $done / $total : 100}]
    if {!$terminal} {
        puts [format "%3d%%  %s" $percent $relative]
        return
    }
    set width 30
    set filled [expr {$total ? $width * $done / $total : $width}]
    set bar [string repeat # $filled][string repeat . [expr {$width - $filled}]]
    set line [format "\[%s\] %3d%%  %s" $bar $percent $relative]
    # One line, redrawn in place: never wider than the terminal, and padded over the last.
    set line [string range $line 0 [expr {$columns - 2}]]
    if {$line ne $shown} {
        puts -nonewline "\r[format %-*s [expr {$columns - 1}] $line]"
        flush stdout
        set shown $line
    }
}

proc ::installer::Created {path} {
    variable created
    lappend created $path
}

# Makes folder path and its missing parents, noting each one made.
proc ::installer::MakeDir {path} {
    if {[file isdirectory $path]} return
    if {[file exists $path]} {error [mc "%s is not a folder" $path]}
    set parent [file dirname $path]
    if {$parent ne $path} {MakeDir $parent}
    try {
        file mkdir $path
    } on error {message options} {
        error [mc "cannot create the folder %s: %s" $path [Reason $message $options]]
    }
    Created $path
}

proc ::installer::CopyFile {from to relative} {
    variable chunk
    variable done
    variable terminal
    set fresh [expr {![file exists $to]}]
    set in [open $from rb]
    try {
        set out [open $to wb]
        if {$fresh} {Created $to}
        try {
            # Tested by length: comparing binary data with "" would make a text copy of it.
            while {[set length [string length [set data [read $in $chunk]]]]} {
                puts -nonewline $out $data
                incr done $length
                if {$terminal} {Show $relative}
            }
        } finally {
            close $out
        }
    } finally {
        close $in
    }
    file stat $from info
    file attributes $to -permissions [format 0o%o [expr {$info(mode) & 0o777}]]
    file mtime $to $info(mtime)
}

# Removes what this run created, newest first: a failed installation leaves no half-copied
# application behind.
proc ::installer::Undo {} {
    variable created
    foreach path [lreverse $created] {
        catch {file delete -- $path}
    }
    set created {}
}

proc ::installer::Install {target} {
    variable source
    variable product
    variable total
    variable done
    variable terminal
    set started [clock milliseconds]
    set target [file normalize $target]
    set tree [Collect $source]
    set files [dict get $tree files]
    if {![dict size $files]} {
        error [mc "the installer carries no files in %s" $source]
    }
    foreach size [dict values $files] {incr total [expr {$size + 1}]}

    puts [mc "Installing %s into %s (Tcl %s)" $product $target [info patchlevel]]
    MakeDir $target
    if {![file writable $target]} {
        error [mc "cannot write to %s: permission denied" $target]
    }

    foreach dir [dict get $tree dirs] {
        MakeDir [file join $target $dir]
    }
    dict for {relative size} $files {
        if {$terminal} {Show $relative}
        try {
            CopyFile [file join $source $relative] [file join $target $relative] $relative
        } on error {message options} {
            # A payload file that fails its check says so itself, by name.
            if {[lindex [dict get $options -errorcode] 0] ne "POSIX"} {error $message}
            error [mc "cannot install %s: %s" [file join $target $relative] \
                [Reason $message $options]]
        }
        incr done
        Show $relative
    }
    if {$terminal} {
        Show [mc "done"]
        puts ""
    }

    set receipt [file join $target install.log]
    set fresh [expr {![file exists $receipt]}]
    set log [open $receipt w]
    if {$fresh} {Created $receipt}
    puts $log [mc "%s installed %s by a Vessel installer (Tcl %s)" $product \
        [clock format [clock seconds] -format "%Y-%m-%d %H:%M:%S UTC" -gmt 1] \
        [info patchlevel]]
    dict for {relative size} $files {
        puts $log [format "%-40s %10d" $relative $size]
    }
    close $log

    set bytes [tcl::mathop::+ 0 {*}[dict values $files]]
    set seconds [expr {([clock milliseconds] - $started) / 1000.0}]
    puts [mc "Installed %d files in %d folders (%s) into %s in %.2f s." [dict size $files] \
        [llength [dict get $tree dirs]] [Size $bytes] $target $seconds]
    puts [mc "Receipt: %s" $receipt]
}

if {$argc != 1 || [string match -* [lindex $argv 0]]} {
    puts stderr [mc "usage: %s TARGET" $::installer::program]
    puts stderr [mc "Installs %s into the folder TARGET." $::installer::product]
    exit 2
}
if {[catch {::installer::Install [lindex $argv 0]} message]} {
    if {$::installer::shown ne ""} {puts ""}
    ::installer::Undo
    puts stderr "$::installer::program: $message"
    exit 1
}
exit 0
