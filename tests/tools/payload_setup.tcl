# What the payload suites share (tests/tools/*.test, and the runtime's mount.test and
# trust.test in tests/shell): the programs under test, the walk an installer prints of itself,
# sample folders and trees, and small installers. A suite sources this after run.tcl has
# defined its helpers (writeFile, run, tool).

# Names on disk are UTF-8, whatever the locale the tests run in.
encoding system utf-8

set failureMessage "Installer payload initialization failed. This is likely due to an\
    incomplete or corrupt downloaded file."
set vessel $env(VESSEL_EXE)
if {[info exists env(TABULA_TOOL)]} {
    set tabula $env(TABULA_TOOL)
} else {
    set tabula [file join [file dirname $vessel] tabula]
}
load {} Tb4tcl

# Walks a folder, native or mounted, and lists every directory, every symbolic link with its
# target, and every file with its size, CRC-32 (of the bytes read through `open`),
# executable flag and modification time.
# The installers of these tests run the same procedure as their main.tcl, so what an
# installer sees of itself can be compared with its source folder.
set walkScript {
    proc walk {dir {rel ""}} {
        set out {}
        foreach name [lsort -unique [glob -nocomplain -tails -directory $dir * .*]] {
            if {$name in {. ..} || ($rel eq "" && $name eq "boot.tcl")} continue
            set path $dir/$name
            set r [expr {$rel eq "" ? $name : "$rel/$name"}]
            if {[file type $path] eq "link"} {
                lappend out [list $r -> [file readlink $path]]
            } elseif {[file isdirectory $path]} {
                lappend out [list $r/]
                lappend out {*}[walk $path $r]
            } else {
                set f [open $path rb]
                set bytes [read $f]
                close $f
                lappend out [list $r [string length $bytes] [zlib crc32 $bytes] \
                    [file executable $path] [file size $path] [file mtime $path]]
            }
        }
        return $out
    }
}

eval $walkScript

# main.tcl of the probe installers: prints its own walk.
set probeMain "fconfigure stdout -encoding utf-8\n$walkScript\n"

append probeMain {puts [join [walk [file dirname [info script]]] \n]}

proc expectedWalk {dir} {
    string cat [join [walk $dir] \n] \n
}

# A folder with what installers carry: binary and empty files, names with spaces and
# UTF-8, a deep tree, an executable, hidden entries, a symbolic link, and files that take
# every way of storing and reading: plain, compressed small, and compressed large enough to
# be streamed.
proc makeSample {dir} {
    set all {}
    for {set i 0} {$i < 4096} {incr i} {append all [binary format c [expr {$i % 256}]]}
    writeFile $dir/main.tcl $::probeMain
    writeFile "$dir/all bytes.bin" $all
    writeFile $dir/empty.txt ""
    writeFile "$dir/naïve dir/日本語 ファイル.txt" [encoding convertto utf-8 "ünïcödé\n"]
    set deep $dir
    for {set i 1} {$i <= 20} {incr i} {append deep /d$i}
    writeFile $deep/leaf.txt "at the bottom\n"
    writeFile $dir/bin/run.sh "#!/bin/sh\necho ran\n"
    file attributes $dir/bin/run.sh -permissions 0755
    writeFile $dir/.hidden/secret "s"
    writeFile $dir/random.bin [randomBytes 70000 1]
    writeFile $dir/text.txt [textBytes 300000 2]
    writeFile $dir/large.txt [textBytes 1500000 3]
    file link -symbolic $dir/link.txt text.txt
}

# Deterministic bytes: random, or words (which compress).
proc randomBytes {count seed} {
    expr {srand($seed)}
    set bytes {}
    for {set i 0} {$i < $count} {incr i 4} {
        append bytes [binary format i [expr {int(rand() * 4294967296) - 2147483648}]]
    }
    string range $bytes 0 [expr {$count - 1}]
}

proc textBytes {count seed} {
    expr {srand($seed)}
    set words {}
    for {set i 0} {$i < 2000} {incr i} {
        set word ""
        for {set j [expr {2 + int(rand() * 8)}]} {$j > 0} {incr j -1} {
            append word [format %c [expr {97 + int(rand() * 26)}]]
        }
        lappend words $word
    }
    set picked {}
    for {set length 0} {$length < $count} {incr length [string length $word]} {
        set word "[lindex $words [expr {int(rand() * 2000)}]] "
        lappend picked $word
    }
    string range [join $picked ""] 0 [expr {$count - 1}]
}

proc umaskMode {} {
    format %05o [expr {0777 & ~[exec sh -c umask]}]
}

proc makeDamageSample {dir} {
    writeFile $dir/main.tcl $::probeMain
    writeFile $dir/sub/random.bin [randomBytes 20000 7]
    writeFile $dir/sub/nums.txt [textBytes 14000 8]
    writeFile $dir/sub/large.txt [textBytes 1200000 9]
    writeFile $dir/empty ""
}

# main.tcl of the tree installers: every entry of the tree (names that begin with a dot or a
# tilde included) with its type, permission bits, link target and bytes as read.
set treeMain {
    fconfigure stdout -encoding utf-8
    proc entries {dir rel} {
        set out {}
        foreach name [lsort [glob -nocomplain -tails -directory $dir * .* ~*]] {
            if {$name in {. .. boot.tcl}} continue
            # Joined as text: "~" must stay a name.
            set path $dir/$name
            set r [expr {$rel eq "" ? $name : "$rel/$name"}]
            file lstat $path st
            set line [list $r $st(type) [format %04o [expr {$st(mode) & 07777}]]]
            if {$st(type) ne "link" || [file exists $path]} {
                # Of what a link leads to, as natively.
                lappend line [file attributes $path -permissions]
            }
            switch -- $st(type) {
                link {lappend line [file readlink $path]}
                file {
                    lappend line $st(nlink)
                    set f [open $path rb]
                    lappend line [zlib crc32 [read $f]]
                    close $f
                }
                directory {
                    lappend line $st(mtime)
                    lappend out $line
                    lappend out {*}[entries $path $r]
                    continue
                }
            }
            lappend out $line
        }
        return $out
    }
    puts [join [entries [file dirname [file normalize [info script]]] ""] \n]
}

# A tree of what tar keeps: private, read-only, setuid and setgid files, a closed and a
# sticky directory, links to a file, to a directory and to nothing, a hard link, and names
# with a 4-byte UTF-8 character and a leading tilde. Every time is a whole second.
proc makeTree {dir} {
    writeFile $dir/main.tcl $::treeMain
    writeFile $dir/private.txt "secret\n"
    writeFile $dir/readonly.txt "read only\n"
    writeFile $dir/closed/inside.txt "inside\n"
    writeFile $dir/tools/setid.sh "#!/bin/sh\n"
    file mkdir $dir/sticky
    writeFile "$dir/[encoding convertfrom utf-8 "\xF0\x9F\x8E\x89"].txt" "party\n"
    writeFile $dir/./~ "a tilde\n"
    writeFile $dir/./~tilde "a tilde and more\n"
    exec ln -s private.txt $dir/to-file
    exec ln -s ../closed $dir/tools/to-dir
    exec ln -s missing $dir/dangling
    exec ln $dir/private.txt $dir/tools/hard.txt
    exec chmod 0600 $dir/private.txt
    exec chmod 0444 $dir/readonly.txt
    exec chmod 0700 $dir/closed
    exec chmod 6755 $dir/tools/setid.sh
    exec chmod 1777 $dir/sticky
    exec find $dir -exec touch -h -d @1700000000 "{}" +
}

# Every entry under dir as find sees it: path, type, mode, link target, size, time.
proc findTree {dir} {
    lsort [split [string trim [exec find $dir -mindepth 1 -printf {%P %y %m %l %s %T@\n}]] \n]
}

# A small installer whose main.tcl reports where it runs from and its arguments.
proc makeInstaller {exe args} {
    set src [file rootname $exe]-src
    writeFile $src/main.tcl {
        puts [list ran [info nameofexecutable] $argv0 [info script] $argv]
    }
    writeFile $src/data.bin [string repeat "plain data " 3000]
    lassign [tool wrap $src -o $exe --host-tcl {*}$args] status out err
    if {$status != 0} {error "wrap failed: $err"}
    file attributes $exe -permissions 0755
}

# A byte of the runtime that no code reads: within the compiler's note in .comment.
proc harmlessRuntimeByte {path} {
    expr {[string first "GCC: (" [readFile $path]] + 2}
}

# What a failed start must look like: the message, status 1, nothing on stderr.
set closed [list 1 "$failureMessage\n" ""]
