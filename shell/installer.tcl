# installer.tcl: the installer front end, package "installer". The runtime carries it built
# in (installer_package.cc evaluates this script on `package require installer`), so that the
# main.tcl of a payload needs only a few lines:
#
#   package require installer
#   installer::main -product "Example App 1.0" -source app
#
# and the installer then answers --help, --list, --check, --license and --extract DIR, and
# installs into a target folder (given alone or with --target), with --quiet, --yes, --force
# and --keep-setid. main ends the process: 0 done, 1 failed (the reason on standard error),
# 2 bad usage. Outside the runtime the script also runs in a plain tclsh8.6 (`source` it):
# what the runtime adds in C (installer::System) then falls back to Tcl's own file commands.
#
# Installs are atomic. The files go into a staging folder beside the target, readable by
# the owner only, and the folder is renamed to the target as the last step. A process killed
# at any moment (SIGKILL, SIGTERM, Ctrl-C) leaves no target or the complete one. SIGINT,
# SIGTERM and SIGHUP are caught and the staging folder removed; a SIGKILL leaves it, and the
# next run into that target removes it.
#
# Paths from the command line and names from the payload are taken as they are: a path is
# made absolute by putting the working directory in front of it and names are appended with
# "/", never through `file join` or `file tail`, so that a name such as "~" or "~user" is a
# name, never Tcl's shorthand for a home folder.
#
# On Windows a path may also begin with a drive (C:/ or C:\) or a server and share
# (\\server\share), "\" separates as "/" does, and paths may be longer than 260 characters
# (Tcl and installer::System add the \\?\ prefix that takes them). The payload's names
# must be names Windows can give a file: no device name (CON, NUL.txt), none of < > : " \ |
# ? * or control characters, no trailing dot or space, no two in one folder that differ
# only in letter case; a payload holding one is refused before anything is written. Windows
# has no POSIX modes: a file without its owner's write permission gets the read-only
# attribute, and the other bits mean nothing there. Links are not made: a link to a file
# inside the tree installs a copy of that file, any other link is refused.

namespace eval ::installer {
    namespace export main say
    # Exit statuses, shown by --help as well.
    variable statusDone 0
    variable statusFailed 1
    variable statusUsage 2
    variable chunk 65536
    variable windows [expr {$::tcl_platform(platform) eq "windows"}]
    # The command line, one row per option: the option, the setting it changes, the value it
    # gives that setting, and whether it takes an argument (which goes to the setting dir).
    # A mode is what the run does; two different modes in one command line are bad usage.
    variable optionTable {
        --help       {mode      help    0}
        -h           {mode      help    0}
        --list       {mode      list    0}
        --check      {mode      check   0}
        --license    {mode      license 0}
        --extract    {mode      extract 1}
        --target     {mode      install 1}
        --quiet      {quiet     1       0}
        -q           {quiet     1       0}
        --yes        {yes       1       0}
        -y           {yes       1       0}
        --force      {force     1       0}
        --keep-setid {keepSetid 1       0}
    }
    # Decision: a license file is one at the payload's root (beside main.tcl) or at the root
    # of the installed tree whose name, in any letter case, is LICENSE, LICENCE, COPYING or
    # EULA, alone or with .txt or .md. The payload's root is searched first, and in each
    # folder the first such name in sorted order counts. -license names another file, or ""
    # for none.
    variable licensePattern {^(license|licence|copying|eula)(\.(txt|md))?$}
    # The state of one run: its settings, what it created (removed again when it fails) and
    # how the progress is drawn.
    variable run
    array set run {}
}

# Prints text on standard output unless the run is quiet. Install hooks use it too.
proc ::installer::say {text {newline 1}} {
    variable run
    if {[info exists run(quiet)] && $run(quiet)} return
    if {$newline} {puts $text} else {puts -nonewline $text}
    flush stdout
}

# installer::main ?-product NAME? ?-source DIR? ?-install COMMAND? ?-license FILE? ?-argv LIST?
# Runs the front end on the command line (-argv, by default ::argv) and ends the process with
# its exit status. -source is the folder to install, relative to the folder of the script
# that calls main (the payload's root, for main.tcl); -install is a command prefix called
# with the staging folder and the final target once the files are in place, before the
# rename (an error fails the install); -license overrides the license search.
proc ::installer::main {args} {
    exit [Run {*}$args]
}

# The body of main: returns the exit status instead of ending the process. A run started
# from inside another (its install step calling main) is an error: it would end the process
# with its own status while the outer run's product was never installed.
proc ::installer::Run {args} {
    variable running
    if {[info exists running]} {
        return -code error "installer::main is running already: an install step cannot start\
            another install"
    }
    set running 1
    try {
        RunOnce {*}$args
    } finally {
        unset running
    }
}

proc ::installer::RunOnce {args} {
    variable run
    variable statusFailed
    variable statusUsage
    array unset run
    set caller [info script]
    set settings [dict create -product "the application" -source app -install "" \
        -argv $::argv]
    if {[llength $args] % 2} {return -code error "option \"[lindex $args end]\" needs a value"}
    foreach {option value} $args {
        if {$option ni {-product -source -install -license -argv}} {
            return -code error "bad option \"$option\": must be -product, -source,\
                -install, -license or -argv"
        }
        dict set settings $option $value
    }
    set arguments [UseUtf8Names [dict get $settings -argv]]
    set run(program) [file tail [info nameofexecutable]]
    set run(product) [dict get $settings -product]
    set run(root) [file dirname [Absolute $caller]]
    set run(source) [Absolute [dict get $settings -source] $run(root)]
    set run(hook) [dict get $settings -install]
    set run(license) [expr {[dict exists $settings -license]
        ? [dict get $settings -license] : [FindLicense]}]
    if {$run(license) ne ""} {set run(license) [Absolute $run(license) $run(root)]}
    set run(quiet) 0
    set run(created) {}
    set run(shown) ""
    if {[catch {ParseArguments $arguments} message]} {
        puts stderr "$run(program): $message"
        puts stderr [lindex [split [Usage] \n] 0]
        puts stderr "Try '$run(program) --help' for more information."
        return $statusUsage
    }
    try {
        return [[string totitle $run(mode)]Mode]
    } on error {message options} {
        if {$run(shown) ne ""} {puts ""}
        Undo
        # The message may name paths from the payload, which must not reach the terminal
        # as commands.
        puts stderr "$run(program): [Printable $message]"
        # Stopped by a signal: the process ends by it, so its parent sees how it ended.
        flush stdout
        sys resignal
        return $statusFailed
    }
}

# Decision: names in a payload are UTF-8, and the installed files are named in UTF-8 whatever
# the locale. In a C or POSIX locale Tcl takes the system encoding to be ISO 8859-1, which
# cannot name most files; so the system encoding becomes utf-8, and the command line, which
# Tcl read with the old encoding, is read again from its bytes. Standard output and error
# write UTF-8 too, so that --list shows names as they will be on disk. Returns the
# arguments, re-read. On Windows names are UTF-16 and the command line came in whole (the
# runtime takes it as UTF-16): nothing is read again there.
proc ::installer::UseUtf8Names {arguments} {
    variable windows
    set old [encoding system]
    if {$old eq "utf-8" || $windows} {return $arguments}
    encoding system utf-8
    fconfigure stdout -encoding utf-8
    fconfigure stderr -encoding utf-8
    lmap argument $arguments {encoding convertfrom utf-8 [encoding convertto $old $argument]}
}

# Reads the command line into run: mode, dir, quiet, yes, force, keepSetid. Raises an error
# with the reason for bad usage.
proc ::installer::ParseArguments {arguments} {
    variable run
    variable optionTable
    array set run {mode "" dir "" quiet 0 yes 0 force 0 keepSetid 0}
    set options 1
    for {set i 0} {$i < [llength $arguments]} {incr i} {
        set argument [lindex $arguments $i]
        if {$options && $argument eq "--"} {
            set options 0
            continue
        }
        if {!$options || ![string match -?* $argument]} {
            SetMode install $argument
            continue
        }
        set value ""
        set given 0
        if {[regexp {^(--[^=]+)=(.*)$} $argument -> argument value]} {set given 1}
        if {![dict exists $optionTable $argument]} {error "unknown option \"$argument\""}
        lassign [dict get $optionTable $argument] setting setValue takesValue
        if {$takesValue && !$given} {
            if {[incr i] >= [llength $arguments]} {error "$argument needs a folder"}
            set value [lindex $arguments $i]
        } elseif {!$takesValue && $given} {
            error "$argument takes no value"
        }
        if {$setting eq "mode"} {
            SetMode $setValue $value $takesValue
        } else {
            set run($setting) $setValue
        }
    }
    if {$run(mode) eq ""} {error "no target folder given"}
    if {$run(mode) in {install extract} && $run(dir) eq ""} {
        error "the target folder must not be empty"
    }
}

proc ::installer::SetMode {mode {dir ""} {takesDir 1}} {
    variable run
    if {$run(mode) eq "install" && $mode eq "install"} {
        error "more than one target folder: \"$run(dir)\" and \"$dir\""
    }
    if {$run(mode) ne "" && $run(mode) ne $mode} {
        error "[ModeName $run(mode)] and [ModeName $mode] cannot be combined"
    }
    set run(mode) $mode
    if {$takesDir} {set run(dir) $dir}
}

proc ::installer::ModeName {mode} {
    expr {$mode eq "install" ? "a target folder" : "--$mode"}
}

proc ::installer::Usage {} {
    variable run
    variable statusDone
    variable statusFailed
    variable statusUsage
    set p $run(program)
    format {usage: %1$s [--yes] [--quiet] [--force] [--keep-setid] [--target] TARGET
       %1$s --list | --check | --license | --extract DIR | --help
Installs %2$s into the folder TARGET.

  TARGET, --target DIR  install into DIR, which must not exist yet; the files appear
                        there all at once, complete, or not at all
  --force               replace an existing DIR, in one step as well: an earlier
                        install (it holds install.log) or an empty folder
  --yes, -y             accept the license without asking
  --quiet, -q           print nothing but errors, which go to standard error
  --keep-setid          keep setuid and setgid bits; without it they are dropped from
                        files and folders, and every other permission bit is kept
  --list                list the files with their modes and sizes
  --check               verify the whole installer, every byte of it
  --license             show the license
  --extract DIR         write the files into DIR (made like a target) without running
                        the install steps and without a receipt
  --help, -h            show this text
  --                    ends the options: a target after it may begin with "-"

Exit status: %3$d done, %4$d failed (the reason on standard error), %5$d bad usage.} \
        $p $run(product) $statusDone $statusFailed $statusUsage
}

# --- modes -------------------------------------------------------------------------------

proc ::installer::HelpMode {} {
    variable statusDone
    say [Usage]
    return $statusDone
}

# One line per entry of the installed tree: its mode as ls shows it, its size and its path
# (folders end in "/", links show where they point).
proc ::installer::ListMode {} {
    variable run
    variable statusDone
    Visit [Walk $run(source)] path entry {
        lassign $entry - - type mode size - link
        switch -- $type {
            dir {set shown $path/; set size -}
            link {set shown "$path -> $link"}
            default {set shown $path}
        }
        say [format "%s %12s  %s" [ModeText $type $mode] $size [Printable $shown]]
    }
    return $statusDone
}

proc ::installer::ModeText {type mode} {
    set text [dict get {dir d link l file -} $type]
    foreach {bit letter special set unset} {
        0o400 r 0 {} {} 0o200 w 0 {} {} 0o100 x 0o4000 s S
        0o040 r 0 {} {} 0o020 w 0 {} {} 0o010 x 0o2000 s S
        0o004 r 0 {} {} 0o002 w 0 {} {} 0o001 x 0o1000 t T
    } {
        set on [expr {($mode & $bit) != 0}]
        if {$special && ($mode & $special)} {
            append text [expr {$on ? $set : $unset}]
        } else {
            append text [expr {$on ? $letter : "-"}]
        }
    }
    return $text
}

# The whole installer verified: by the runtime's ::vessel::check where it has one, else by
# reading every file of the payload, each of which is checked against its CRC-32 as it opens.
proc ::installer::CheckMode {} {
    variable run
    variable statusDone
    if {[info commands ::vessel::check] ne ""} {
        ::vessel::check
        say "The installer is sound."
        return $statusDone
    }
    set count 0
    Visit [Walk $run(root)] path entry {
        if {[lindex $entry 2] ne "file"} continue
        set in [open $run(root)/$path rb]
        try {
            while {[string length [read $in 1048576]]} {}
        } finally {
            close $in
        }
        incr count
    }
    say "The installer is sound: $count files read and checked."
    return $statusDone
}

proc ::installer::LicenseMode {} {
    variable run
    variable statusDone
    if {$run(license) eq ""} {
        say "$run(product) comes with no license file."
    } else {
        say [ReadText $run(license)] 0
    }
    return $statusDone
}

# Decision: --extract asks for the license as an install does. The license covers the
# files, however they leave the installer; --list and --check give names only.
proc ::installer::ExtractMode {} {
    Deliver 0
}

proc ::installer::InstallMode {} {
    Deliver 1
}

# Checks the target, asks for the license, then installs (install 1) or extracts (0): a
# target that cannot be used is refused before anyone is asked anything.
proc ::installer::Deliver {install} {
    variable run
    variable statusDone
    set target [Absolute $run(dir)]
    if {$target eq [Root $target]} {error "$target cannot be a target folder"}
    set replace [Existing $target]
    CheckParents [lindex [Split $target] 0]
    AcceptLicense
    Place $install $target $replace
    return $statusDone
}

# --- the license -------------------------------------------------------------------------

proc ::installer::FindLicense {} {
    variable run
    variable licensePattern
    foreach dir [list $run(root) $run(source)] {
        foreach name [lsort [glob -nocomplain -tails -types f -directory $dir -- *]] {
            if {[regexp -nocase $licensePattern $name]} {return $dir/$name}
        }
    }
    return ""
}

proc ::installer::ReadText {path} {
    set in [open $path r]
    fconfigure $in -encoding utf-8
    try {
        return [read $in]
    } finally {
        close $in
    }
}

# Decision: the license is shown and asked about only when someone can answer: standard
# input and output are terminals and the run is not quiet. Otherwise (a script, a pipe, a
# CI job) the run fails closed, before anything is written, and says how to read the license
# (--license) and how to accept it (--yes). Anything but y or yes declines.
proc ::installer::AcceptLicense {} {
    variable run
    if {$run(license) eq "" || $run(yes)} return
    if {$run(quiet) || ![IsTerminal stdin] || ![IsTerminal stdout]} {
        error "the license of $run(product) must be accepted: read it with\
            '$run(program) --license', accept it with --yes"
    }
    say [ReadText $run(license)]
    say "Do you accept the license of $run(product)? \[y/N\] " 0
    if {[gets stdin answer] < 0 || [string tolower [string trim $answer]] ni {y yes}} {
        error "the license was not accepted: nothing was installed"
    }
}

proc ::installer::IsTerminal {channel} {
    expr {![catch {fconfigure $channel -mode}]}
}

# --- paths -------------------------------------------------------------------------------

# path made absolute against base (the working directory by default), without `~`
# expansion, and normalised (".", ".." and links in the folders above it resolved).
proc ::installer::Absolute {path {base ""}} {
    variable windows
    if {$windows} {
        set path [string map {\\ /} $path]
        if {[regexp {^/[^/]} $path] || $path eq "/"} {
            # Absolute on the working directory's drive.
            set path [string trimright [Root [pwd]] /]$path
        } elseif {[regexp {^[A-Za-z]:[^/]|^[A-Za-z]:$} $path]} {
            error "$path names a folder relative to the drive's working folder: give the\
                whole path"
        }
    }
    if {[Root $path] eq ""} {
        set path [Child [expr {$base eq "" ? [pwd] : $base}] $path]
    }
    # On an absolute path normalize never expands a tilde.
    file normalize $path
}

# The root an absolute path starts with: "/" (C:/ or //server/share on Windows), or "" for
# a relative path.
proc ::installer::Root {path} {
    variable windows
    if {!$windows} {return [expr {[string index $path 0] eq "/" ? "/" : ""}]}
    if {[regexp {^([A-Za-z]:/|//[^/]+/[^/]+)} $path root]} {return $root}
    return ""
}

# The folder of an absolute path and its last name.
proc ::installer::Split {path} {
    set slash [string last / $path]
    set parent [string range $path 0 [expr {$slash - 1}]]
    set root [Root $path]
    list [expr {[string length $parent] < [string length $root] ? $root : $parent}] \
        [string range $path [expr {$slash + 1}] end]
}

proc ::installer::Child {dir name} {
    expr {[string index $dir end] eq "/" ? "$dir$name" : "$dir/$name"}
}

# Every entry under root, folders before what they hold, in name order. An entry is a list
# {parent name type mode size mtime link inode row}: the index of its folder's entry (-1 at
# the root), its name, type (dir, file or link), mode (all permission bits), size, mtime,
# where a link points, for a file with more than one hard link its device and inode number,
# which its other links share (else ""), and for a file of the mounted payload the rows that
# describe it there (else ""). Entries hold names, not paths, so the list grows
# with the number of entries, not with their depth; Visit gives the paths. What a payload
# cannot carry, and a name that is no name, is an error before anything is written.
proc ::installer::Walk {root} {
    if {![file isdirectory $root]} {error "the installer carries no folder $root"}
    set entries {}
    # The folders being read, the root first: {index path relative names position}. The
    # walk is a loop, not a recursion: thousands of nested folders need no deep Tcl stack.
    # What the payload told of the files of the folder at each depth not yet walked
    # (Names), each given up as it is used: memory stays bounded by the entries.
    array set listed {}
    set open [list [list -1 $root "" [Names $root "" listed(1)] 0]]
    while {[llength $open]} {
        lassign [lindex $open end] parent dir relative names position
        set depth [llength $open]
        if {$position >= [llength $names]} {
            set open [lreplace $open[set open {}] end end]
            continue
        }
        lset open end 4 [incr position]
        set name [lindex $names [expr {$position - 1}]]
        set path $dir/$name
        set rel [expr {$relative eq "" ? $name : "$relative/$name"}]
        # What the payload told of the entry is kept as it came, a dict: filling an array
        # with it for every file cost more than the rest of the walk.
        if {[dict exists $listed($depth) $name]} {
            set st [dict get $listed($depth) $name]
            dict unset listed($depth) $name
        } else {
            Lstat $path stat
            set st [array get stat]
            unset stat
        }
        set entry [list $parent $name {} [expr {[dict get $st mode] & 0o7777}] \
            [dict get $st size] [dict get $st mtime] "" "" ""]
        switch -- [dict get $st type] {
            directory {
                lset entry 2 dir
                lset entry 4 0
                lappend entries $entry
                set names [Names $path $rel listed([expr {$depth + 1}])]
                lappend open [list [expr {[llength $entries] - 1}] $path $rel $names 0]
            }
            file {
                lset entry 2 file
                # The payload's file system numbers the files of a hard-link group alike
                # and counts their links, as a native one does.
                if {[dict get $st nlink] > 1} {
                    lset entry 7 [list [dict get $st dev] [dict get $st ino]]
                }
                if {[dict exists $st row]} {lset entry 8 [dict get $st row]}
                lappend entries $entry
            }
            link {
                lset entry 2 link
                lset entry 6 [file readlink $path]
                lappend entries $entry
            }
            default {
                error "$rel is a [dict get $st type], which an installer does not install"
            }
        }
    }
    return $entries
}

# file lstat of path into the caller's array stVar; asked of the payload's own index where
# the tree is the mounted payload, which spares a round trip through the mount per entry.
# Where it can, it also gives the file's rows in the payload (st(row), see Copy).
proc ::installer::Lstat {path stVar} {
    upvar 1 $stVar st
    unset -nocomplain st
    foreach command {::vessel::payload::LstatRow ::vessel::payload::Lstat} {
        if {[info commands $command] ne "" && ![catch {$command $path} stat]} {
            array set st $stat
            return
        }
    }
    file lstat $path st
}

# The names in folder dir (at relative path rel), sorted. A name must name one entry of its
# folder: an empty one, ".", "..", one holding "/" or a NUL, or one given twice would let a
# path leave the tree or land on another entry, so the payload is refused. The caller's
# filesVar, when named, receives what the mounted payload tells of its files and links (a
# dict of name -> what Lstat gives), or an empty dict where the folder is not the payload's.
proc ::installer::Names {dir rel {filesVar ""}} {
    if {$filesVar ne ""} {upvar 1 $filesVar files}
    set files {}
    set names {}
    # From the payload's own index where the tree is the mounted payload: glob would make a
    # full path of every name first, which in a deep folder of many entries costs their
    # number times the depth; and the payload tells its files' stat in the same call.
    if {[info commands ::vessel::payload::Listing] ne ""
            && ![catch {::vessel::payload::Listing $dir} listing]} {
        lassign $listing listed files
    } elseif {[info commands ::vessel::payload::Names] eq ""
            || [catch {::vessel::payload::Names $dir} listed]} {
        set listed [glob -nocomplain -tails -directory $dir -- * .*]
    }
    foreach name [lsort $listed] {
        # glob's own entries for the folder and its parent.
        if {$name in {. ..}} continue
        if {$name eq "" || [string first / $name] >= 0 || [string first \0 $name] >= 0} {
            error "the installer carries a bad name in\
                [expr {$rel eq "" ? "its root folder" : "the folder $rel"}]: \"$name\""
        }
        lappend names $name
    }
    if {[llength [lsort -unique $names]] != [llength $names]} {
        error "the installer carries a name twice in\
            [expr {$rel eq "" ? "its root folder" : "the folder $rel"}]"
    }
    variable windows
    if {$windows} {WindowsNames $rel $names}
    return $names
}

# Fails, naming the path, on the first of names (of the folder at relative path rel) that
# Windows cannot give a file, or that differs from another only in letter case.
proc ::installer::WindowsNames {rel names} {
    set folded [dict create]
    foreach name $names {
        set path [expr {$rel eq "" ? $name : "$rel/$name"}]
        set problem [sys windowsname $name]
        if {$problem ne ""} {
            error "the installer carries $path, a name Windows cannot give a file ($problem)"
        }
        # The key wrap's check uses: Windows folds case by its own table, which Tcl's
        # tolower is not (the final sigma, the dotted capital I).
        set key [sys windowscasekey $name]
        if {[dict exists $folded $key]} {
            set other [dict get $folded $key]
            error "the installer carries $path and\
                [expr {$rel eq "" ? $other : "$rel/$other"}], which differ only in letter\
                case: Windows takes them for one file"
        }
        dict set folded $key $name
    }
}

# Runs enter in the caller for each entry of entries (from Walk) in order, with the caller's
# variable pathVar set to its path relative to the root ("/"-separated) and entryVar to the
# entry; and leave, when given, for each folder once every entry inside it has had its turn
# (the deepest first). Paths are built on the way, so only the paths of the open folders
# are ever held.
proc ::installer::Visit {entries pathVar entryVar enter {leave ""}} {
    upvar 1 $pathVar path $entryVar entry
    # The folders whose entries are being visited: {index path entry}.
    set open {}
    set index 0
    foreach item $entries {
        set parent [lindex $item 0]
        while {[llength $open] && [lindex $open end 0] != $parent} {
            lassign [lindex $open end] - path entry
            set open [lreplace $open[set open {}] end end]
            if {$leave ne ""} {uplevel 1 $leave}
        }
        set entry $item
        set path [expr {[llength $open] ? "[lindex $open end 1]/[lindex $item 1]"
            : [lindex $item 1]}]
        if {[lindex $item 2] eq "dir"} {lappend open [list $index $path $item]}
        incr index
        uplevel 1 $enter
    }
    while {[llength $open]} {
        lassign [lindex $open end] - path entry
        set open [lreplace $open[set open {}] end end]
        if {$leave ne ""} {uplevel 1 $leave}
    }
}

# Whether a link at relative path rel that points to target stays inside the tree. As for
# `tabula wrap`, ".." after a name counts as leaving, even where it seems to land inside: the
# name may be a link itself (sub/up -> ..), and then sub/up/.. is the target's parent.
proc ::installer::LinkStaysInside {rel target} {
    if {[string index $target 0] eq "/" || $target eq "" || [string first \0 $target] >= 0} {
        return 0
    }
    set depth [expr {[llength [split $rel /]] - 1}]
    set named 0
    foreach part [split $target /] {
        switch -- $part {
            "" - . {}
            .. {if {$named || [incr depth -1] < 0} {return 0}}
            default {set named 1}
        }
    }
    return 1
}

# --- placing the tree --------------------------------------------------------------------

# Installs (install 1) or extracts (install 0) the tree into target through a staging
# folder beside it; replace: whether an existing target is replaced.
proc ::installer::Place {install target replace} {
    variable run
    set started [clock milliseconds]
    lassign [Split $target] parent tail
    set entries [Walk $run(source)]
    file lstat $run(source) rootStat

    say [format "%s %s into %s (Tcl %s)" [expr {$install ? "Installing" : "Extracting"}] \
        $run(product) $target [info patchlevel]]
    # From here on a stop signal (Ctrl-C, kill, a closed terminal) is noted and acted on
    # between steps: the run then removes what it made and ends by that signal. A SIGKILL
    # cannot be caught; it leaves at most the staging folder.
    sys catchsignals
    MakeParents $parent
    # Staging folders are named .TARGET.staging- and six random letters and digits. Those of
    # killed runs go first: only real folders of this user that no live run holds.
    sys removestale $parent .$tail.staging-
    # Made new by this run under a name nobody can guess (never a folder or link that was
    # there), held open and locked while the run lives, and the owner's alone until the end,
    # whatever umask says: nothing private shows with wider bits, even for a moment. A
    # failure names the target: the staging folder is ours, the target the user's.
    if {[catch {sys stage $parent .$tail.staging-} stage options]} {
        error "cannot create the folder $target: [Reason $stage $options]"
    }
    lappend run(created) $stage
    set run(stage) $stage

    Copy $entries $stage
    if {$install} {
        if {$run(hook) ne ""} {
            # The install step is the author's code, which never looks at noted signals: it
            # runs with them acting as usual.
            sys releasesignals
            if {[catch {uplevel #0 [list {*}$run(hook) $stage $target]} message]} {
                error "the install step failed: $message"
            }
            sys catchsignals
        }
        WriteReceipt $entries $stage
    }
    Finish $entries $stage $rootStat(mode) $rootStat(mtime)
    Interrupted
    Commit $stage $target $replace
    # In place: nothing of it is undone any more. A signal noted since the last look ends
    # the process now, with the target complete.
    set run(created) {}
    unset run(stage)
    sys resignal

    set files 0
    set bytes 0
    set dirs 0
    foreach entry $entries {
        switch -- [lindex $entry 2] {
            file {incr files; incr bytes [lindex $entry 4]}
            dir {incr dirs}
        }
    }
    set seconds [expr {([clock milliseconds] - $started) / 1000.0}]
    say [format "%s %d files in %d folders (%s) into %s in %.2f s." \
        [expr {$install ? "Installed" : "Extracted"}] $files $dirs [Size $bytes] $target \
        $seconds]
    if {$install} {say "Receipt: $target/install.log"}
}

# Whether target exists already (then --force is needed, and it must be a folder).
proc ::installer::Existing {target} {
    variable run
    if {[catch {file lstat $target st}]} {return 0}
    if {$st(type) eq "link"} {
        error "$target is a symbolic link: name the folder itself"
    }
    if {$st(type) ne "directory"} {error "$target is not a folder"}
    if {!$run(force)} {error "$target exists already: --force replaces it"}
    # Decision: --force replaces an earlier install (a folder with a receipt) or an empty
    # folder, nothing else: a mistyped target such as a home folder must not be swapped out
    # and deleted.
    set names [glob -nocomplain -tails -directory $target -- * .*]
    set others [lsearch -all -inline -not -regexp $names {^\.\.?$}]
    if {"install.log" ni $names && [llength $others]} {
        error "$target holds no install.log of an earlier install: --force replaces only\
            such a folder or an empty one"
    }
    return 1
}

# Fails when the first existing folder on the way up from path is not a folder.
proc ::installer::CheckParents {path} {
    while {[catch {file lstat $path st}]} {
        if {$path eq [Root $path]} {error "$path does not exist"}
        set path [lindex [Split $path] 0]
    }
    if {![file isdirectory $path]} {error "$path is not a folder"}
}

# Makes folder path and its missing parents, noting each one made.
proc ::installer::MakeParents {path} {
    if {[file isdirectory $path]} return
    if {![catch {file lstat $path st}]} {error "$path is not a folder"}
    if {$path eq [Root $path]} {error "$path does not exist"}
    MakeParents [lindex [Split $path] 0]
    MakeFolder $path
    variable run
    lappend run(created) $path
}

proc ::installer::MakeFolder {path} {
    try {
        file mkdir $path
    } on error {message options} {
        error "cannot create the folder $path: [Reason $message $options]"
    }
}

# The mode an entry of mode is given: every permission bit, less setuid and setgid unless kept.
proc ::installer::Mode {mode} {
    variable run
    if {!$run(keepSetid)} {set mode [expr {$mode & ~0o6000}]}
    return $mode
}

# Copies the entries into stage: folders, files (with their modes and times) and links. The
# files of a hard-link group are linked to the first of them written; where the file system
# refuses a hard link, they are copied. Everything is made relative to the staging folder's
# descriptor (installer::System's *in operations), never through its path, which a
# neighbour who can write its parent could point elsewhere.
proc ::installer::Copy {entries stage} {
    variable run
    set run(done) 0
    set run(total) 0
    set run(terminal) [expr {!$run(quiet) && [IsTerminal stdout]}]
    set run(columns) 80
    if {[info exists ::env(COLUMNS)] && [string is integer -strict $::env(COLUMNS)]
        && $::env(COLUMNS) >= 40} {
        set run(columns) $::env(COLUMNS)
    }
    # The rows of the files made straight from the payload (CopyEntries): their bytes (packs,
    # and rows of files stored alone) are inflated ahead, on a second thread, while the
    # files are written.
    set rows {}
    foreach entry $entries {
        lassign $entry - - type - size - - inode row
        if {$type ne "file"} continue
        incr run(total) [expr {$size + 1}]
        if {$row ne "" && $inode eq "" && !$run(terminal)} {lappend rows $row}
    }
    # Inode of a hard-link group -> the path in stage of its first file written.
    set written [dict create]
    # Files of the mounted payload waiting to be made in one call (CopyHeld): {path dir row
    # mode mtime} each, and their sizes.
    set held {}
    set heldSizes {}
    sys readahead $rows
    try {
        CopyEntries $entries $stage held heldSizes written
    } finally {
        sys readahead {}
    }
    if {$run(terminal)} {
        Show done
        puts ""
        set run(shown) ""
    }
}

# Copy's walk through the entries; held and heldSizes as there (the caller's variables
# heldVar and sizesVar), written the hard-link groups made (writtenVar).
proc ::installer::CopyEntries {entries stage heldVar sizesVar writtenVar} {
    variable run
    variable windows
    upvar 1 $heldVar held $sizesVar heldSizes $writtenVar written
    Visit $entries path entry {
        lassign $entry - - type mode size mtime link inode row
        if {$type eq "file" && $row ne "" && $inode eq "" && !$run(terminal)} {
            lappend held [list $path {*}$row [Mode $mode] $mtime]
            lappend heldSizes $size
            continue
        }
        CopyHeld $stage held heldSizes
        Interrupted
        switch -- $type {
            dir {
                if {[catch {sys mkdirin $stage $path} message options]} {
                    error "cannot create the folder $path: [Reason $message $options]"
                }
            }
            link {
                if {![LinkStaysInside $path $link]} {
                    error "the link $path leads out of the installed tree (to $link)"
                }
                if {$windows} {
                    CopyLinked $entries $stage $path $link
                } else {
                    sys symlinkin $stage $link $path
                }
            }
            file {
                if {$run(terminal)} {Show $path}
                if {$inode ne "" && [dict exists $written $inode]
                        && ![catch {sys linkin $stage [dict get $written $inode] $path}]} {
                    # The link shares the first file's bytes, mode and time.
                    incr run(done) $size
                } else {
                    CopyFile $run(source)/$path $stage $path [Mode $mode] $mtime
                    if {$inode ne ""} {dict set written $inode $path}
                }
                incr run(done)
                Show $path
            }
        }
    }
    CopyHeld $stage held heldSizes
}

# Decision: Windows makes links only for administrators (or in developer mode), so an
# installer there makes none. A link to a file inside the tree becomes a copy of that file
# (its bytes, mode and time); a link to a folder, to another link or to nothing is refused,
# naming the link, before the install completes.
proc ::installer::CopyLinked {entries stage path link} {
    variable run
    # Where the link leads, relative to the root (LinkStaysInside let ".." in only before any
    # name, so the parts resolve one by one).
    set parts [lrange [split $path /] 0 end-1]
    foreach part [split $link /] {
        switch -- $part {
            "" - . {}
            .. {set parts [lrange $parts 0 end-1]}
            default {lappend parts $part}
        }
    }
    set target [join $parts /]
    if {![info exists run(entryOf)]} {
        set run(entryOf) [dict create]
        Visit $entries entryPath entry {dict set run(entryOf) $entryPath $entry}
    }
    if {![dict exists $run(entryOf) $target]
            || [lindex [dict get $run(entryOf) $target] 2] ne "file"} {
        error "the link $path (to $link) does not lead to a file of the installed tree:\
            an installer for Windows installs a link to a file as a copy of it, and no other"
    }
    lassign [dict get $run(entryOf) $target] - - - mode - mtime
    CopyFile $run(source)/$target $stage $path [Mode $mode] $mtime
}

# Makes the files listed in the caller's heldVar (with their sizes in sizesVar) in stage,
# and empties both lists. The runtime makes them straight from the payload, many in one
# call, as writein would; a file it leaves (bytes it does not hold, damage) or a noted stop
# signal is met as in the usual copy, file by file, with its messages.
proc ::installer::CopyHeld {stage heldVar sizesVar} {
    variable run
    upvar 1 $heldVar held $sizesVar sizes
    while {[llength $held]} {
        set done [sys extractin $stage $held]
        foreach item [lrange $held 0 [expr {$done - 1}]] size [lrange $sizes 0 [expr {$done - 1}]] {
            incr run(done) [expr {$size + 1}]
            Show [lindex $item 0]
        }
        set held [lrange $held $done end]
        set sizes [lrange $sizes $done end]
        if {![llength $held]} break
        Interrupted
        lassign [lindex $held 0] path - - mode mtime
        CopyFile $run(source)/$path $stage $path $mode $mtime
        incr run(done)
        Show $path
        set held [lrange $held 1 end]
        set sizes [lrange $sizes 1 end]
    }
}

# Copies the file from into the new file relative in stage, and gives it its mode and time.
# A file of the mounted payload that the payload holds in memory anyway is written in one
# call, bytes, mode and time together; others are copied through a channel in chunks.
proc ::installer::CopyFile {from stage relative mode mtime} {
    variable run
    if {[info commands ::vessel::payload::Contents] ne ""
            && ![catch {::vessel::payload::Contents $from} held] && [llength $held]} {
        set bytes [lindex $held 0]
        if {[catch {sys writein $stage $relative $bytes $mode $mtime} message options]} {
            error "cannot install $relative: [Reason $message $options]"
        }
        incr run(done) [string length $bytes]
        if {$run(terminal)} {Show $relative}
        return
    }
    CopyChannel $from $stage $relative
    sys chmodin $stage $relative $mode
    sys timein $stage $relative $mtime
}

# Copies the file from into the new file relative in stage, a chunk at a time.
proc ::installer::CopyChannel {from stage relative} {
    variable run
    variable chunk
    set in [open $from rb]
    try {
        # Made new, by this run alone, and private until its mode is set.
        if {[catch {sys createin $stage $relative} out options]} {
            error "cannot install $relative: [Reason $out $options]"
        }
        fconfigure $out -translation binary
        try {
            # Tested by length: comparing binary data with "" would make a text copy of it.
            while {[set length [string length [set data [read $in $chunk]]]]} {
                Interrupted
                puts -nonewline $out $data
                incr run(done) $length
                if {$run(terminal)} {Show $relative}
            }
        } trap INSTALLER {message options} {
            return -options $options $message
        } on error {message options} {
            error "cannot install $relative: [Reason $message $options]"
        } finally {
            close $out
        }
    } finally {
        close $in
    }
}

proc ::installer::WriteReceipt {entries stage} {
    variable run
    if {[catch {sys createin $stage install.log} log options]} {
        error "cannot write the receipt install.log: [Reason $log $options]"
    }
    fconfigure $log -encoding utf-8
    puts $log [format "%s installed %s by a Vessel installer (Tcl %s)" $run(product) \
        [UtcTime [clock seconds]] [info patchlevel]]
    # One line per file: a name holding a line break must not make a line of its own.
    sys receipt $log $entries
    close $log
}

# seconds since 1970 as "YYYY-MM-DD HH:MM:SS UTC". Counted here: the first `clock format`
# of a process loads Tcl's clock library, which takes longer than the whole receipt. The
# date is the proleptic Gregorian one of the day number (days from 0000-03-01, years of
# 365.2425 days, months from March, so that February's day comes last).
proc ::installer::UtcTime {seconds} {
    set days [expr {$seconds / 86400 + 719468}]
    set time [expr {$seconds % 86400}]
    set era [expr {$days / 146097}]
    set dayOfEra [expr {$days - $era * 146097}]
    set yearOfEra [expr {($dayOfEra - $dayOfEra / 1460 + $dayOfEra / 36524
        - $dayOfEra / 146096) / 365}]
    set dayOfYear [expr {$dayOfEra - (365 * $yearOfEra + $yearOfEra / 4 - $yearOfEra / 100)}]
    set monthFromMarch [expr {(5 * $dayOfYear + 2) / 153}]
    set day [expr {$dayOfYear - (153 * $monthFromMarch + 2) / 5 + 1}]
    set month [expr {$monthFromMarch < 10 ? $monthFromMarch + 3 : $monthFromMarch - 9}]
    set year [expr {$yearOfEra + $era * 400 + ($month <= 2)}]
    format "%04d-%02d-%02d %02d:%02d:%02d UTC" $year $month $day \
        [expr {$time / 3600}] [expr {$time / 60 % 60}] [expr {$time % 60}]
}

# The lines of the receipt, one per file of entries, to the channel log: where Tcl alone
# runs the front end (sys receipt). They are written a few hundred at a time (full paths
# are never all held at once).
proc ::installer::ReceiptFiles {log entries} {
    set values {}
    Visit $entries path entry {
        if {[lindex $entry 2] eq "file"} {
            lappend values $path [lindex $entry 4]
            if {[llength $values] >= 512} {
                ReceiptLines $log $values
                set values {}
            }
        }
    }
    ReceiptLines $log $values
}

# Writes a receipt line for each path and size of values, in one format call: one per
# file costs more than the rest of the receipt.
proc ::installer::ReceiptLines {log values} {
    if {[regexp {[\x00-\x1f\x7f-\x9f]} [join $values ""]]} {
        set values [concat {*}[lmap {path size} $values {list [Printable $path] $size}]]
    }
    puts -nonewline $log [format [string repeat "%-40s %10d\n" [expr {[llength $values] / 2}]] \
        {*}$values]
}

# Gives folders and links their modes and times, each folder once everything inside it is
# done and the staging folder (the tree's root) last: setting a time on a folder must follow
# every change inside it, and a folder made read-only must take nothing more.
proc ::installer::Finish {entries stage rootMode rootMtime} {
    variable windows
    Visit $entries path entry {
        lassign $entry - - type - - mtime
        # On Windows a link was installed as a copy of its file, with that file's time.
        if {$type eq "link" && !$windows} {sys timein $stage $path $mtime}
    } {
        lassign $entry - - - mode - mtime
        sys chmodin $stage $path [Mode $mode]
        sys timein $stage $path $mtime
    }
    sys chmodin $stage . [Mode [expr {$rootMode & 0o7777}]]
    sys timein $stage . $rootMtime
}

# Puts the staging folder in the target's place. A fresh target is one rename. Decision: a
# replace (--force) swaps the two folders in one step where the file system can (Linux's
# renameat2 with RENAME_EXCHANGE), so the target is always the old tree or the new one; the
# old tree, now in the staging folder, is then removed. Where it cannot, the old tree is
# renamed aside to a staging name first, and for a moment there is no target; a kill then
# leaves the old tree in that staging folder, which the next run removes.
proc ::installer::Commit {stage target replace} {
    variable run
    if {!$replace} {
        sys rename $stage $target
        return
    }
    # The old tree is held through a descriptor, so that its removal below reaches it, and
    # only it, under whatever name it then has.
    sys hold $target
    if {[catch {sys exchange $stage $target}]} {
        set old $stage-old
        sys rename $target $old
        if {[catch {sys rename $stage $target} message options]} {
            catch {sys rename $old $target}
            return -options $options $message
        }
        set stage $old
    }
    if {[catch {sys removetree $stage} message]} {
        puts stderr "$run(program): the old $target was replaced, but removing it failed\
            ($message); the next run removes $stage"
    }
}

# Removes what a failed run created, newest first: the staging folder with everything in
# it, and the parent folders it made (when they are still empty).
proc ::installer::Undo {} {
    variable run
    foreach path [lreverse $run(created)] {
        if {[info exists run(stage)] && $path eq $run(stage)} {
            catch {sys removetree $path}
        } else {
            catch {file delete -- $path}
        }
    }
    set run(created) {}
}

# --- system calls that Tcl lacks ---------------------------------------------------------

# sys OPERATION ARG...: installer::System of the runtime (installer_package.cc) where it
# exists, else the closest that Tcl and the system's tools offer. The operations:
#   stage PARENT PREFIX: a new folder PARENT/PREFIX + six random letters and digits, mode
#     0700, held open and locked while the run lives; returns its path.
#   removestale PARENT PREFIX: removes such folders that killed runs left.
#   hold DIR: holds the folder DIR through a descriptor, for a later removetree.
#   removetree DIR: removes the folder at DIR, a staging folder or a held one, and all in it.
#   mkdirin STAGE NAME, createin STAGE NAME (returns a channel writing a new file),
#   writein STAGE NAME BYTES MODE MTIME (a new file holding BYTES, with its mode and time),
#   extractin STAGE ITEMS (each {NAME DIR ROW MODE MTIME}: as writein, the bytes those of
#     file row ROW of directory row DIR of the mounted payload; returns how many it made,
#     in order, before the first it leaves to the caller),
#   readahead ROWS (each {DIR ROW}, the files extractin is about to make, in order: their
#     bytes are inflated ahead; an empty list ends that),
#   receipt CHANNEL ENTRIES (writes the receipt's line for each file of ENTRIES, from Walk),
#   symlinkin STAGE TARGET NAME, linkin STAGE EXISTING NAME, chmodin STAGE NAME MODE,
#   timein STAGE NAME MTIME: inside the staging folder STAGE, NAME relative to it ("." is
#     the folder itself).
#   rename FROM TO (never over an existing TO), exchange A B.
#   catchsignals, releasesignals, caughtsignal (0 when none) and resignal, for SIGINT,
#     SIGTERM and SIGHUP.
# The fallback's limits, where Tcl has no descriptor-relative calls and no file locks: it
# acts by path, so a neighbour who can write the target's parent can redirect it by
# swapping the staging folder for a link (install into such a folder with the runtime);
# its staging names come from Tcl's rand(), which is not unguessable; it cannot tell a live
# run's staging folder from a stale one, so it leaves them all; and signals end the
# process at once.
proc ::installer::sys {operation args} {
    if {[info commands ::installer::System] ne ""} {
        return [::installer::System $operation {*}$args]
    }
    switch -- $operation {
        stage {
            lassign $args parent prefix
            set letters abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789
            for {set attempt 0} {$attempt < 100} {incr attempt} {
                set name $prefix
                for {set i 0} {$i < 6} {incr i} {
                    append name [string index $letters [expr {int(rand() * 62)}]]
                }
                set path [Child $parent $name]
                # mkdir fails on any name that exists, where `file mkdir` takes a folder.
                if {![catch {exec mkdir -m 0700 -- $path}]} {return $path}
                if {[catch {file lstat $path st}]} {error "cannot create the folder $path"}
            }
            error "cannot create the folder $path: it exists"
        }
        removestale - hold {}
        removetree {
            set path [lindex $args 0]
            if {[catch {file lstat $path st}] || $st(type) ne "directory"} return
            exec chmod -R u+rwx -- $path
            file delete -force -- $path
        }
        mkdirin {
            lassign $args stage name
            if {![catch {file lstat $stage/$name st}]} {error "cannot create $name: it exists"}
            file mkdir $stage/$name
            file attributes $stage/$name -permissions 0o700
        }
        createin {
            lassign $args stage name
            return [open $stage/$name {WRONLY CREAT EXCL} 0o600]
        }
        writein {
            lassign $args stage name bytes mode mtime
            set out [sys createin $stage $name]
            try {
                fconfigure $out -translation binary
                puts -nonewline $out $bytes
            } finally {
                close $out
            }
            sys chmodin $stage $name $mode
            sys timein $stage $name $mtime
        }
        extractin {return 0}
        readahead {}
        receipt {ReceiptFiles {*}$args}
        symlinkin {
            lassign $args stage target name
            exec ln -s -- $target $stage/$name
        }
        linkin {
            lassign $args stage existing name
            file link -hard $stage/$name $stage/$existing
        }
        chmodin {
            lassign $args stage name mode
            file attributes [SysPath $stage $name] -permissions [format 0o%o $mode]
        }
        timein {
            lassign $args stage name mtime
            exec touch -h -d @$mtime -- [SysPath $stage $name]
        }
        rename {
            lassign $args from to
            if {![catch {file lstat $to st}]} {
                error "cannot rename $from to $to: it exists"
            }
            file rename -- $from $to
        }
        exchange {error "no exchange of folders here"}
        caughtsignal {return 0}
        catchsignals - releasesignals - resignal {}
        default {error "bad operation \"$operation\""}
    }
}

proc ::installer::SysPath {stage name} {
    expr {$name eq "." ? $stage : "$stage/$name"}
}

# Raises an error when a stop signal arrived since the install began to catch them.
proc ::installer::Interrupted {} {
    set signal [sys caughtsignal]
    if {$signal} {
        set name [dict get {1 SIGHUP 2 SIGINT 15 SIGTERM} $signal]
        error "stopped by $name: nothing was installed" {} [list INSTALLER STOPPED $name]
    }
}

# --- output ------------------------------------------------------------------------------

# The reason of a failed file operation, from its POSIX error code when it has one.
proc ::installer::Reason {message options} {
    set code [dict get $options -errorcode]
    if {[lindex $code 0] eq "POSIX"} {return [lindex $code 2]}
    return $message
}

# text as it may go to a terminal: control characters (C0, DEL and C1, which a terminal
# takes for commands) as \xNN, as `tabula ls` shows names.
proc ::installer::Printable {text} {
    variable printable
    # Most text holds no control character, and needs no map.
    if {![regexp {[\x00-\x1f\x7f-\x9f]} $text]} {return $text}
    if {![info exists printable]} {
        set printable {}
        for {set c 0} {$c < 0xa0} {incr c} {
            if {$c < 0x20 || $c >= 0x7f} {lappend printable [format %c $c] [format {\x%02x} $c]}
        }
    }
    string map $printable $text
}

proc ::installer::Size {bytes} {
    if {$bytes < 1024} {return "$bytes bytes"}
    if {$bytes < 1048576} {return [format "%.1f KB" [expr {$bytes / 1024.0}]]}
    format "%.1f MB" [expr {$bytes / 1048576.0}]
}

# Shows how far the copy is; relative is the file being copied. On a terminal a bar redrawn
# in place, otherwise one plain line per file.
proc ::installer::Show {relative} {
    variable run
    if {$run(quiet)} return
    set percent [expr {$run(total) ? 100 * $run(done) / $run(total) : 100}]
    set relative [Printable $relative]
    if {!$run(terminal)} {
        puts [format "%3d%%  %s" $percent $relative]
        return
    }
    set width 30
    set filled [expr {$run(total) ? $width * $run(done) / $run(total) : $width}]
    set bar [string repeat # $filled][string repeat . [expr {$width - $filled}]]
    set line [format "\[%s\] %3d%%  %s" $bar $percent $relative]
    # One line, redrawn in place: never wider than the terminal, and padded over the last.
    set line [string range $line 0 [expr {$run(columns) - 2}]]
    if {$line ne $run(shown)} {
        puts -nonewline "\r[format %-*s [expr {$run(columns) - 1}] $line]"
        flush stdout
        set run(shown) $line
    }
}
