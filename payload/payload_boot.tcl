# boot.tcl: the start of every installer that `tabula wrap` builds. The tool puts this
# script, unchanged, into the payload as the first file of the root directory. The runtime
# evaluates it at global level during its boot, with the payload open as the read-only
# storage `exe`. It mounts the executable's own path as a read-only directory tree over the
# payload (the layout is described in payload/payload.h), so that `file`, `glob`, `open`,
# `source` and `package require` see the payload's files; the runtime then runs main.tcl
# from that tree.
#
# Reading a file checks it first: a file whose bytes do not match the CRC-32 recorded for it
# cannot be opened, and the error names it. Files are read in place, never as a whole:
#   - stored plainly: a memo channel (tb::channel) on the stored bytes;
#   - compressed, up to wholeLimit bytes: inflated in one piece at open and served from
#     memory by a reflected channel (rechan);
#   - compressed and larger: inflated piece by piece through a zlib stream command behind a
#     reflected channel, so memory stays bounded whatever the size. The check at open is one
#     pass of its own over the file.
# Writes of any kind fail with EROFS, as on a read-only mount.
#
# Every installer parses this script at start, so the tool stores it without comments, blank
# lines and indentation (CompactBootScript in wrap.cc). Keep it safe for that: no
# braced data spanning lines whose lines begin with "#" or depend on their indentation.

namespace eval ::vessel::payload {
    variable exe [info nameofexecutable]
    # Row in exe.dirs -> dict of its subdirectories' names -> their rows (rows that have any).
    # Paths are not kept: a deep tree would repeat its long prefixes in every one.
    variable children [dict create]
    # The directory looked up last and its parent, each {path row}: a walk down the tree
    # finds each path in a step from there instead of from the root.
    variable lastDir {"" 0}
    variable lastParent {"" 0}
    # Row in exe.dirs -> dict of file name -> row in its files view, made on first use; at
    # most filesLimit directories are kept at a time.
    variable files
    array set files {}
    variable filesLimit 256
    # Compressed files up to this size are inflated in one piece.
    variable wholeLimit 1048576
    # How much compressed input a stream takes at a time, and how much it makes at most.
    # Large pieces keep the script's share of the work small next to zlib's.
    variable inChunk 262144
    variable outChunk 1048576
    # Open channels each keep their state in a global array ::vessel::payload::channelN.
    variable seq 0

    # The POSIX error numbers the handler raises (Linux values).
    variable ENOENT 2
    variable EACCES 13
    variable EISDIR 21
    variable EINVAL 22
    variable EROFS 30
    # Tcl's glob type bits for directories and plain files.
    variable typeDir 4
    variable typeFile 16
    variable typeLink 32
    # The payload format this script reads (payload/payload.h).
    variable format 2
    # How many links a path may pass through before it counts as a loop (as ELOOP).
    variable maxLinks 40
    # The pack inflated last (a row of exe.packs plus 1, 0 for none) and its bytes; packs
    # hold at most packLimit bytes (kPackSize in payload/payload.h).
    variable packRow 0
    variable packBytes ""
    variable packLimit 262144
    # How many bytes of a large file one piece holds (kPieceSize in payload/payload.h).
    variable pieceSize 1048576
    # Hard-link groups: "dirRow fileRow" of each member -> {inode nlink}, made on first use
    # (HardLinks). The vfs package keeps 16 bits of an inode number.
    variable hardLinks
    variable inodeLimit 65536
}

proc ::vessel::payload::Boot {} {
    variable exe
    # At global level: the packages create their commands relative to the current namespace.
    # zlib is loaded by the runtime's boot already (this script is stored compressed).
    namespace eval :: {
        load {} vfs
        load {} rechan
        catch {load {} zlib}
    }
    variable format
    if {[tb::view size exe.payload] != 1 || [tb::get exe.payload!0 format] != $format} {
        error "the payload has a format this runtime does not know"
    }
    # The directory tree and the root's file index are made by the runtime when it can
    # (shell/payload_mount.cc), else here: compiling Index and FileIndex costs more than
    # running them.
    set fast [expr {[info commands ::vessel::payloadTree] ne ""}]
    if {!$fast || ![::vessel::payloadTree]} Index
    # The mount lies at the executable's real path. Started through a symbolic link, the
    # path of the link itself stays the link for Tcl (it resolves links only in the
    # directories of a path): main.tcl finds its tree as
    # [file dirname [file normalize [info script]]].
    # A runtime that has the handler in C (shell/payload_mount.cc) answers the common
    # calls there, and hands the others to Handler below.
    set handler ::vessel::payload::Handler
    if {[info commands ::vessel::payloadHandler] ne ""} {set handler ::vessel::payloadHandler}
    ::vfs::filesystem mount $exe $handler
    # The mount's path as `file normalize` spells paths in it, for Readlink and Names.
    variable mount [file normalize $exe]
    # The vfs package reads no links itself: `file readlink` asks the payload first.
    namespace ensemble configure ::file -map [dict replace \
        [namespace ensemble configure ::file -map] readlink ::vessel::payload::Readlink]

    # Packages of the payload: lib/ at its root is searched first. A bundled Tcl library
    # takes the place of the host's (Tcl reads tcl_library after this script has run).
    set ::auto_path [list [file join $exe lib]]
    set library [tb::get exe.payload!0 tcllib]
    if {$library ne ""} {
        set ::tcl_library [file join $exe $library]
        lappend ::auto_path $::tcl_library [file dirname $::tcl_library]
        # Tcl's init.tcl, run after this script, appends the host's package folders, where a
        # host package could shadow the bundled one. Its last step there unsets ::tcl::Dir:
        # at that moment auto_path goes back to the mounted tree's folders only.
        namespace eval ::tcl {variable Dir}
        trace add variable ::tcl::Dir unset [list apply {{path args} {
            set ::auto_path $path
        }} $::auto_path]
    }
    # Asked of the index directly: a round trip through the mount costs more than the rest
    # of this check.
    if {![dict exists [expr {$fast ? [::vessel::payloadFiles 0] : [FileIndex 0]}] main.tcl]} {
        error "the payload has no main.tcl"
    }
}

# Reads the directory rows into children, checking them against the payload's index
# checksum (payload/payload.h). A parent always precedes its children, so one pass finds every
# directory; anything else is a damaged payload, as is a name used twice.
proc ::vessel::payload::Index {} {
    variable children
    set count [tb::view size exe.dirs]
    if {$count < 1} {error "the payload has no root directory"}
    set children [dict create]
    # The payload row leads the index checksum; the text is summed in parts, never held whole.
    set crc 0
    set text [join [tb::get exe.payload!0 format store tcllib] \0]\n
    for {set row 0} {$row < $count} {incr row} {
        lassign [tb::get exe.dirs!$row name parent mtime sum mode] name parent mtime sum mode
        append text $name \0 $parent \0 $mtime \0 $sum \0 $mode \n
        if {$row % 1024 == 1023} {
            set crc [zlib crc32 [encoding convertto utf-8 $text] $crc]
            set text ""
        }
        if {$row == 0} continue
        set name [Canon $name]
        if {$parent < 0 || $parent >= $row || ![ValidName $name] ||
                [dict exists $children $parent $name]} {
            error "the payload's directory row $row is damaged"
        }
        dict set children $parent $name $row
    }
    if {[zlib crc32 [encoding convertto utf-8 $text] $crc] != [tb::get exe.payload!0 sum]} {
        error "the payload's directory index is damaged"
    }
}

# Names as Tcl spells the same text everywhere else. A name is stored as UTF-8; Tcl 8.6
# (file names from the system, `encoding convertfrom`) writes a character beyond U+FFFF as a
# surrogate pair, and the tb:: layer of older runtimes, which may run this script, kept its
# four bytes instead: the two spellings would never compare equal. Converting to UTF-8 and
# back gives the one Tcl uses.
proc ::vessel::payload::Canon {text} {
    if {[string is ascii $text]} {return $text}
    encoding convertfrom utf-8 [encoding convertto utf-8 $text]
}

# A single path component: what a name in the payload must be.
proc ::vessel::payload::ValidName {name} {
    expr {$name ni {"" . ..} && [string first / $name] < 0 && [string first \0 $name] < 0}
}

# A path of the payload relative to its root, as same and hard hold: plain names only.
proc ::vessel::payload::ValidPath {path} {
    if {$path eq ""} {return 0}
    foreach name [split $path /] {
        if {![ValidName $name]} {return 0}
    }
    return 1
}

# Whether a link found depth directories below the root may point at target: relative,
# zero or more ".." (at most depth) and then plain names ("." and empty ones skipped). Such
# a target stays inside the tree however the links along it resolve.
proc ::vessel::payload::InnerLink {target depth} {
    if {$target eq "" || [string index $target 0] eq "/" || [string first \0 $target] >= 0} {
        return 0
    }
    set named 0
    foreach part [split $target /] {
        if {$part in {"" .}} continue
        if {$part ne ".."} {
            set named 1
        } elseif {$named || [incr depth -1] < 0} {
            return 0
        }
    }
    return 1
}

# The row of the directory at a relative path ("" for the root), or -1 when there is none.
proc ::vessel::payload::DirRow {path} {
    variable children
    variable lastDir
    variable lastParent
    if {$path eq ""} {return 0}
    if {$path eq [lindex $lastDir 0]} {return [lindex $lastDir 1]}
    set row 0
    set rest $path
    foreach known [list $lastDir $lastParent] {
        lassign $known prefix at
        set length [string length $prefix]
        if {$length && [string equal -length [incr length] $prefix/ $path]} {
            set row $at
            set rest [string range $path $length end]
            break
        }
    }
    set parent 0
    foreach name [split $rest /] {
        if {![dict exists $children $row $name]} {return -1}
        set parent $row
        set row [dict get $children $row $name]
    }
    set lastParent [list [string range $path 0 [string last / $path]-1] $parent]
    set lastDir [list $path $row]
    return $row
}

# The relative path of directory row dir, made from its parents (for messages and links).
proc ::vessel::payload::DirPath {dir} {
    set names {}
    while {$dir > 0} {
        lassign [tb::get exe.dirs!$dir name parent] name dir
        lappend names [Canon $name]
    }
    join [lreverse $names] /
}

# The names of the files of directory row dir, each with its row, checked against the
# directory's index checksum when first read. A name that is not a single path component,
# one used twice (or by a subdirectory), a link that could lead out of the tree and shared
# or hard-linked bytes that name no plain path are refused: they would take a reader out of
# the tree or make two files of one.
proc ::vessel::payload::FileIndex {dir} {
    variable files
    variable filesLimit
    variable children
    if {[info exists files($dir)]} {return $files($dir)}
    set index [dict create]
    set crc 0
    set text ""
    set problem ""
    set depth -1
    # Counted without reading the files view in: the storage keeps every view it has read,
    # and an empty one need not cost that.
    set count [tb::get exe.dirs!$dir -size files]
    for {set row 0} {$row < $count} {incr row} {
        lassign [tb::get exe.dirs!$dir.files!$row name size mtime exec crc mode link \
            same hard pack offset piece] name size mtime exec fileCrc mode link same hard pack \
            offset piece
        append text $name \0 $size \0 $mtime \0 $exec \0 $fileCrc \0 $mode \0 $link \0 \
            $same \0 $hard \0 $pack \0 $offset \0 $piece \n
        if {$row % 1024 == 1023} {
            set crc [zlib crc32 [encoding convertto utf-8 $text] $crc]
            set text ""
        }
        if {$problem ne ""} continue
        set name [Canon $name]
        if {![ValidName $name]} {
            set problem "its file row $row has a name that is not a single path component"
        } elseif {[dict exists $index $name] || [dict exists $children $dir $name]} {
            set problem "its file row $row has a name used before in it"
        } elseif {($same ne "" && ![ValidPath $same]) || ($hard ne "" && ![ValidPath $hard])} {
            set problem "its file row $row names another file by a path that is not plain"
        } elseif {$link ne ""} {
            if {$depth < 0} {set depth [llength [split [DirPath $dir] /]]}
            if {![InnerLink $link $depth]} {
                set problem "its file row $row is a link that leaves the tree"
            }
        }
        dict set index $name $row
    }
    if {[zlib crc32 [encoding convertto utf-8 $text] $crc] != [tb::get exe.dirs!$dir sum]} {
        set problem "its file index does not match its checksum"
    }
    if {$problem ne ""} {
        error "the payload's directory \"[DirPath $dir]/\" is damaged: $problem"
    }
    if {[array size files] >= $filesLimit} {array unset files}
    set files($dir) $index
    return $index
}

# What a relative path names: {dir row}, {file dirRow fileRow}, or {} when nothing. A link
# on the way to it is followed; the last component itself is not.
proc ::vessel::payload::Find {relative} {
    set relative [Canon $relative]
    set slash [string last / $relative]
    if {$slash >= 0 && [DirRow $relative] < 0 && [DirRow [string range $relative 0 $slash-1]] < 0} {
        # A link among the directories of the path.
        set parent [Resolve [string range $relative 0 $slash-1]]
        if {![llength $parent]} {return {}}
        set relative [string trimleft [lindex $parent 0]/[string range $relative $slash+1 end] /]
    }
    FindExact $relative
}

# FindExact for a path whose directories are real directories of the payload.
proc ::vessel::payload::FindExact {relative} {
    set row [DirRow $relative]
    if {$row >= 0} {return [list dir $row]}
    set slash [string last / $relative]
    set dir [DirRow [string range $relative 0 [expr {$slash - 1}]]]
    if {$dir < 0} {return {}}
    set index [FileIndex $dir]
    set name [string range $relative [expr {$slash + 1}] end]
    if {![dict exists $index $name]} {return {}}
    list file $dir [dict get $index $name]
}

# The payload path that relative leads to with every link on it followed, as a list of one
# element; an empty list when it leads out of the tree or into a loop.
proc ::vessel::payload::Resolve {relative} {
    variable maxLinks
    set done {}
    set todo [split $relative /]
    set hops 0
    while {[llength $todo]} {
        set todo [lassign $todo part]
        if {$part in {"" .}} continue
        if {$part eq ".."} {
            if {![llength $done]} {return {}}
            set done [lrange $done 0 end-1]
            continue
        }
        set path [join [list {*}$done $part] /]
        set what [FindExact $path]
        if {[lindex $what 0] eq "file"} {
            set link [LinkOf $what]
            if {$link ne ""} {
                if {[incr hops] > $maxLinks || [string index $link 0] eq "/"} {return {}}
                set todo [list {*}[split $link /] {*}$todo]
                continue
            }
        }
        lappend done $part
    }
    list [join $done /]
}

# The target of a file row that is a symbolic link, else "".
proc ::vessel::payload::LinkOf {what} {
    lassign $what - dir row
    tb::get exe.dirs!$dir.files!$row link
}

# `file readlink` for paths in the payload; others go to Tcl's own.
proc ::vessel::payload::Readlink {path} {
    variable mount
    # The directory part normalized, the name kept as it is (joined as text: a name that
    # begins with ~ must stay a name), and the mount's path likewise.
    set slash [string last / $path]
    set dir [expr {$slash < 0 ? "." : [string range $path 0 $slash-1]}]
    set full [file normalize [expr {$dir eq "" ? "/" : $dir}]]/[string range $path $slash+1 end]
    if {[string first $mount/ $full] != 0} {
        return [::tcl::file::readlink $path]
    }
    set what [Find [string range $full [string length $mount/] end]]
    set link [expr {[lindex $what 0] eq "file" ? [LinkOf $what] : ""}]
    if {$link eq ""} {
        set why [expr {$what eq "" ? "no such file or directory" : "invalid argument"}]
        return -code error -errorcode [list POSIX [expr {$what eq "" ? "ENOENT" : "EINVAL"}] $why] \
            "could not read link \"$path\": $why"
    }
    return $link
}

proc ::vessel::payload::Posix {name} {
    variable $name
    ::vfs::filesystem posixerror [set $name]
}

# The vfs entry point: command root relative actualpath ?arg ...?
proc ::vessel::payload::Handler {command root relative actual args} {
    set what [Find $relative]
    switch -- $command {
        stat {
            if {$what eq ""} {Posix ENOENT}
            return [Stat $what]
        }
        access {
            if {$what eq ""} {Posix ENOENT}
            Access [Follow $what $relative] [lindex $args 0]
            return
        }
        matchindirectory {
            return [Match $what $actual {*}$args]
        }
        open {
            return [Open $what $relative {*}$args]
        }
        fileattributes {
            return [Attributes [Follow $what $relative] {*}$args]
        }
        createdirectory - deletefile - removedirectory - utime {
            Posix EROFS
        }
        default {
            Posix EINVAL
        }
    }
}

# The hard-link groups of the payload, found once from the hard column: a dict of
# "dirRow fileRow" of every member of a group, its first file included, -> {inode nlink}.
# Groups are numbered from 1 in the order of the dirs and files views, and the number is the
# inode of each member: the members of a group share one inode, and no two groups do.
# Decision: groups past the inodeLimit - 1st (where the vfs package would wrap the number
# onto another group's) show an nlink of 1, so that what installs the tree copies their
# files, and never links a file to a wrong one. A hard column that names no regular file
# (only a damaged payload has one) makes no group either.
proc ::vessel::payload::HardLinks {} {
    variable hardLinks
    variable inodeLimit
    if {[info exists hardLinks]} {return $hardLinks}
    # First file "dirRow fileRow" -> the members that name it, in order.
    set groups [dict create]
    set count [tb::view size exe.dirs]
    for {set dir 0} {$dir < $count} {incr dir} {
        if {![tb::get exe.dirs!$dir -size files]} continue
        foreach row [tb::select exe.dirs!$dir.files -glob hard ?*] {
            # The rows are trusted once their index is checked; a damaged one makes no group
            # here (and fails where the directory is read), so that it cannot fail every stat.
            if {[catch {FileIndex $dir}]} break
            set first [FindExact [Canon [tb::get exe.dirs!$dir.files!$row hard]]]
            if {[lindex $first 0] ne "file" || [LinkOf $first] ne ""} continue
            dict lappend groups [lrange $first 1 2] [list $dir $row]
        }
    }
    set hardLinks [dict create]
    set inode 0
    dict for {first members} $groups {
        if {[incr inode] >= $inodeLimit} break
        set nlink [expr {[llength $members] + 1}]
        foreach member [list $first {*}$members] {
            dict set hardLinks $member [list $inode $nlink]
        }
    }
    return $hardLinks
}

# Directories read as 0755 and files as 0644 or 0755, as on a read-only mount: the mode says
# what the file is, the mount refuses the writes. Device 0 keeps the entries apart from
# native files; the inode numbers (of which the vfs package keeps 16 bits) come from rows,
# except that the files of a hard-link group share theirs and count their links
# (HardLinks).
proc ::vessel::payload::Stat {what} {
    set common {dev 0 uid 0 gid 0}
    if {[lindex $what 0] eq "dir"} {
        set dir [lindex $what 1]
        lassign [tb::get exe.dirs!$dir mtime mode] mtime mode
        return [list {*}$common type directory mode [expr {0o40000 | $mode}] nlink 2 size 0 \
            ino [expr {$dir + 1}] atime $mtime mtime $mtime ctime $mtime]
    }
    lassign $what - dir row
    lassign [tb::get exe.dirs!$dir.files!$row size mtime mode link] size mtime mode link
    if {$link ne ""} {
        # The vfs package answers `file lstat` with this too: a link shows as a link.
        return [list {*}$common type link mode [expr {0o120000 | $mode}] nlink 1 \
            size [string length [encoding convertto utf-8 $link]] \
            ino [expr {$row + 1}] atime $mtime mtime $mtime ctime $mtime]
    }
    lassign [list [expr {$row + 1}] 1] ino nlink
    set hardLinks [HardLinks]
    if {[dict exists $hardLinks [list $dir $row]]} {
        lassign [dict get $hardLinks [list $dir $row]] ino nlink
    }
    list {*}$common type file mode [expr {0o100000 | $mode}] nlink $nlink size $size \
        ino $ino atime $mtime mtime $mtime ctime $mtime
}

# mode: 1 execute, 2 write, 4 read (0: exists).
proc ::vessel::payload::Access {what mode} {
    if {$what eq ""} {Posix ENOENT}
    if {$mode & 2} {Posix EROFS}
    if {($mode & 1) && [lindex $what 0] eq "file"} {
        lassign $what - dir row
        if {![tb::get exe.dirs!$dir.files!$row exec]} {Posix EACCES}
    }
}

# Names in a directory that match pattern and types; an empty pattern asks whether the path
# itself is of one of the types. Like the native file system, names that begin with a dot
# match only patterns that do too.
proc ::vessel::payload::Match {what actual pattern types} {
    variable children
    variable typeDir
    variable typeFile
    variable typeLink
    set wantDirs [expr {$types == 0 || ($types & $typeDir)}]
    # Links are looked at when directories are asked for too: they may lead to one.
    set wantFiles [expr {$types == 0 || ($types & ($typeFile | $typeLink | $typeDir))}]
    set kind [lindex $what 0]
    if {$kind eq "file" && $pattern eq "" && ($types & $typeLink) && [LinkOf $what] ne ""} {
        return [list $actual]
    }
    if {$pattern eq ""} {
        if {($kind eq "dir" && $wantDirs) || ($kind eq "file" && $wantFiles)} {
            return [list $actual]
        }
        return {}
    }
    if {$kind eq "file" && [LinkOf $what] ne ""} {
        # A link to a directory lists the directory.
        set target [Resolve [string trimleft [DirPath [lindex $what 1]]/[Canon \
            [tb::get exe.dirs![lindex $what 1].files![lindex $what 2] name]] /]]
        if {![llength $target]} {return {}}
        set what [FindExact [lindex $target 0]]
        set kind [lindex $what 0]
    }
    if {$kind ne "dir"} {return {}}
    set dir [lindex $what 1]
    set hidden [string match .* $pattern]
    set found {}
    if {$wantDirs && [dict exists $children $dir]} {
        foreach name [dict keys [dict get $children $dir]] {
            if {[string match $pattern $name] && ($hidden || ![string match .* $name])} {
                lappend found $actual/$name
            }
        }
    }
    if {$wantFiles} {
        dict for {name row} [FileIndex $dir] {
            if {![string match $pattern $name] || (!$hidden && [string match .* $name])} {
                continue
            }
            # As on a native file system: -types l lists links, -types f and d what they
            # lead to.
            if {$types != 0 && ![MatchType [list file $dir $row] $types]} continue
            lappend found $actual/$name
        }
    }
    return $found
}

# The names in the payload directory at path (a path in the mount), its subdirectories and
# files alike, or an error when path is no directory of the payload. For a walk through the
# tree: glob hands out a full path per name, which in a deep folder of many entries costs
# their number times the depth.
proc ::vessel::payload::Names {path} {
    variable children
    set dir [DirOf $path]
    set names [dict keys [FileIndex $dir]]
    if {[dict exists $children $dir]} {lappend names {*}[dict keys [dict get $children $dir]]}
    return $names
}

# Names, and LstatRow of its files, at once: for the payload directory at path, {names
# files}, files a dict of each file's (and link's) name -> what LstatRow gives for it. A
# walk through the tree then asks once per folder.
proc ::vessel::payload::Listing {path} {
    variable children
    # A runtime with the handler in C makes the listing there, with the same answers, and
    # leaves to this procedure what it does not judge (it answers "" then).
    if {[info commands ::vessel::payloadListing] ne ""} {
        set listing [::vessel::payloadListing $path]
        if {$listing ne ""} {return $listing}
    }
    set dir [DirOf $path]
    set files [dict create]
    dict for {name row} [FileIndex $dir] {
        dict set files $name [list {*}[Stat [list file $dir $row]] row [list $dir $row]]
    }
    set names [dict keys $files]
    if {[dict exists $children $dir]} {lappend names {*}[dict keys [dict get $children $dir]]}
    list $names $files
}

# The row of the payload directory at path (a path in the mount), or an error.
proc ::vessel::payload::DirOf {path} {
    variable mount
    if {$path ne $mount && [string first $mount/ $path] != 0} {
        error "\"$path\" is not in the payload"
    }
    set what [FindExact [string range $path [string length $mount/] end]]
    if {[lindex $what 0] ne "dir"} {error "\"$path\" is not a directory of the payload"}
    lindex $what 1
}

# Whether the file or link of a file row is of one of the glob types.
proc ::vessel::payload::MatchType {what types} {
    variable typeDir
    variable typeFile
    variable typeLink
    set link [LinkOf $what]
    if {$link eq ""} {return [expr {($types & $typeFile) != 0}]}
    if {$types & $typeLink} {return 1}
    lassign $what - dir row
    set path [DirPath $dir]
    set name [tb::get exe.dirs!$dir.files!$row name]
    set target [Resolve [string trimleft $path/[Canon $name] /]]
    set kind [expr {[llength $target] ? [lindex [FindExact [lindex $target 0]] 0] : ""}]
    expr {($kind eq "dir" && ($types & $typeDir)) || ($kind eq "file" && ($types & $typeFile))}
}

# What relative, found as what, leads to: a link followed to its end ({} when it leads
# nowhere), anything else itself. access and the attributes follow links, as natively.
proc ::vessel::payload::Follow {what relative} {
    if {[lindex $what 0] ne "file" || [LinkOf $what] eq ""} {return $what}
    set target [Resolve [Canon $relative]]
    expr {[llength $target] ? [FindExact [lindex $target 0]] : ""}
}

# -permissions, with the setuid, setgid and sticky bits.
proc ::vessel::payload::Attributes {what args} {
    if {$what eq ""} {Posix ENOENT}
    if {[llength $args] == 0} {return [list -permissions]}
    if {[llength $args] > 1} {Posix EROFS}
    set mode [dict get [Stat $what] mode]
    # As natively: the low 15 bits of the mode, so a directory shows its type bit too.
    format %0#5o [expr {$mode & 0x7FFF}]
}

proc ::vessel::payload::Damaged {relative problem} {
    error "payload file \"$relative\" is damaged: $problem" {} \
        [list VESSEL PAYLOAD DAMAGED $relative $problem]
}

# Checks the bytes of every regular file of the payload through the code that opens them
# (packs, pieces and shared bytes included) and the index of every directory: returns ""
# when all are sound, else raises an error naming the first damaged file or directory. It
# walks the rows, not the tree, so it ends whatever they hold, and keeps one file open at a
# time.
proc ::vessel::payload::CheckFiles {} {
    set count [tb::view size exe.dirs]
    for {set dir 0} {$dir < $count} {incr dir} {
        FileIndex $dir
        set last [tb::get exe.dirs!$dir -size files]
        for {set row 0} {$row < $last} {incr row} {
            if {[tb::get exe.dirs!$dir.files!$row link] ne ""} continue
            # A file's path is made only for the message: made for every file, it would cost
            # the depth of the tree each time.
            if {[catch {close [Open [list file $dir $row] "" r]} message options]} {
                set code [dict get $options -errorcode]
                if {[lrange $code 0 2] eq {VESSEL PAYLOAD DAMAGED} && [llength $code] == 5} {
                    set name [Canon [tb::get exe.dirs!$dir.files!$row name]]
                    Damaged [string trimleft [DirPath $dir]/$name /] [lindex $code 4]
                }
                return -options $options $message
            }
        }
    }
    return ""
}

# The row that holds the bytes of the file row what (the row itself, or the one whose
# identical bytes it shares), as {cursor size crc}.
proc ::vessel::payload::Located {what relative} {
    lassign $what - dir row
    set cursor exe.dirs!$dir.files!$row
    lassign [tb::get $cursor size crc same] size crc same
    if {$same ne ""} {
        # Identical bytes are stored once: the row of the file that holds them serves them.
        set holder [FindExact [Canon $same]]
        if {[lindex $holder 0] ne "file"} {
            Damaged $relative "its bytes are those of \"$same\", which is not in the payload"
        }
        set cursor exe.dirs![lindex $holder 1].files![lindex $holder 2]
        if {[tb::get $cursor size crc same link] ne [list $size $crc "" ""]} {
            Damaged $relative "its bytes are those of \"$same\", which differs"
        }
    }
    list $cursor $size $crc
}

# The bytes of the regular file at path (a path in the mount, as Names takes), checked as
# Open checks them, for a copy that needs no channel: a list holding them when they are
# held in memory anyway (packed, compressed up to wholeLimit bytes, in one piece) or small
# (stored plainly, up to wholeLimit bytes), else an empty list: such a file is read through
# a channel, a piece at a time.
proc ::vessel::payload::Contents {path} {
    variable mount
    variable wholeLimit
    variable pieceSize
    if {[string first $mount/ $path] != 0} {error "\"$path\" is not in the payload"}
    set relative [string range $path [string length $mount/] end]
    set what [Find $relative]
    if {[lindex $what 0] ne "file" || [LinkOf $what] ne ""} {
        error "\"$path\" is not a plain file of the payload"
    }
    lassign [Located $what $relative] cursor size crc
    lassign [tb::get $cursor pack piece] pack piece
    if {$piece != 0} {
        if {$size > $pieceSize} {return {}}
        return [list [PieceBytes $piece $relative $size $crc]]
    }
    if {$pack != 0} {
        return [list [PackedBytes $pack [tb::get $cursor offset] $relative $size $crc]]
    }
    if {$size < 0} {Damaged $relative "its recorded size is negative"}
    if {$size > $wholeLimit} {return {}}
    if {[tb::get $cursor -size contents] == $size} {
        set bytes [tb::get $cursor contents]
        if {[zlib crc32 $bytes] != $crc} {Damaged $relative "its checksum does not match"}
        return [list $bytes]
    }
    list [WholeBytes $cursor $relative $size $crc]
}

# What `file lstat` gives for path (a path in the mount), as a list for `array set`, asked
# of the payload directly: a walk through the tree then takes no round trip through the
# mount per entry.
proc ::vessel::payload::Lstat {path} {
    Stat [Entry $path]
}

# What path (a path in the mount) names, as Find gives it; an error when nothing.
proc ::vessel::payload::Entry {path} {
    variable mount
    if {$path ne $mount && [string first $mount/ $path] != 0} {
        error "\"$path\" is not in the payload"
    }
    set what [Find [string range $path [string length $mount/] end]]
    if {$what eq ""} {error "\"$path\" is not in the payload"}
    return $what
}

# Lstat, and for a file or link the rows that describe it ({dirRow fileRow}, under the key
# row): what installs a file straight from the payload reads there (installer::System
# extractin), which spares the file's own lookup.
proc ::vessel::payload::LstatRow {path} {
    set what [Entry $path]
    set stat [Stat $what]
    if {[lindex $what 0] eq "file"} {lappend stat row [lrange $what 1 2]}
    return $stat
}

# Opens a file for reading, after checking its bytes against the recorded CRC-32.
proc ::vessel::payload::Open {what relative mode args} {
    variable wholeLimit
    if {$mode ni {"" r rb}} {Posix EROFS}
    if {$what eq ""} {Posix ENOENT}
    if {[lindex $what 0] eq "file" && [LinkOf $what] ne ""} {
        set target [Resolve [Canon $relative]]
        set what [expr {[llength $target] ? [FindExact [lindex $target 0]] : ""}]
        if {$what eq ""} {Posix ENOENT}
    }
    if {[lindex $what 0] eq "dir"} {Posix EISDIR}
    lassign [Located $what $relative] cursor size crc
    lassign [tb::get $cursor pack piece] pack piece
    if {$piece != 0} {
        return [OpenPieces $piece $relative $size $crc]
    }
    if {$pack != 0} {
        return [OpenPacked $pack [tb::get $cursor offset] $relative $size $crc]
    }
    set stored [tb::get $cursor -size contents]
    if {$size < 0} {Damaged $relative "its recorded size is negative"}
    if {$stored == $size} {
        return [OpenPlain $cursor $relative $size $crc]
    }
    if {$size <= $wholeLimit} {
        return [OpenWhole $cursor $relative $size $crc]
    }
    return [OpenStream $cursor $relative $size $crc]
}

# Stored plainly: the memo channel itself, checked in one pass and wound back.
proc ::vessel::payload::OpenPlain {cursor relative size crc} {
    variable inChunk
    set channel [tb::channel $cursor contents]
    set translation [fconfigure $channel -translation]
    set encoding [fconfigure $channel -encoding]
    fconfigure $channel -translation binary
    set sum 0
    while {![eof $channel]} {
        set sum [zlib crc32 [read $channel $inChunk] $sum]
    }
    if {$sum != $crc} {
        close $channel
        Damaged $relative "its checksum does not match"
    }
    seek $channel 0
    fconfigure $channel -translation $translation -encoding $encoding
    return $channel
}

# Compressed and small: inflated at once and served from memory.
proc ::vessel::payload::OpenWhole {cursor relative size crc} {
    MemoryChannel [WholeBytes $cursor $relative $size $crc] $size
}

# The bytes of a file compressed whole, inflated and checked.
proc ::vessel::payload::WholeBytes {cursor relative size crc} {
    if {[catch {Inflate [tb::get $cursor contents] $size} bytes]} {
        Damaged $relative "its compressed data cannot be inflated ($bytes)"
    }
    if {[string length $bytes] > $size} {
        Damaged $relative "it inflates to more than its recorded size"
    }
    if {[string length $bytes] != $size || [zlib crc32 $bytes] != $crc} {
        Damaged $relative "its checksum does not match"
    }
    return $bytes
}

# A channel serving bytes (of size bytes) from memory.
proc ::vessel::payload::MemoryChannel {bytes size} {
    upvar #0 [NewState] st
    array set st [list kind memory data $bytes start 0 pos 0 size $size]
    NewChannel $st(name)
}

# In a pack: the pack inflated (the last one is kept, as files are mostly read in the order
# they were packed), the file's bytes cut out, checked and served from memory.
proc ::vessel::payload::OpenPacked {pack offset relative size crc} {
    MemoryChannel [PackedBytes $pack $offset $relative $size $crc] $size
}

# The bytes of a packed file, cut out of its pack and checked.
proc ::vessel::payload::PackedBytes {pack offset relative size crc} {
    variable packRow
    variable packBytes
    variable packLimit
    if {$pack != $packRow} {
        if {$pack < 1 || $pack > [tb::view size exe.packs]} {
            Damaged $relative "its pack $pack is not in the payload"
        }
        set cursor exe.packs![expr {$pack - 1}]
        lassign [tb::get $cursor size crc] packSize packCrc
        set bytes [tb::get $cursor contents]
        if {$packSize < 0 || $packSize > $packLimit} {
            Damaged $relative "its pack is larger than a pack can be"
        }
        if {[string length $bytes] != $packSize &&
                [catch {Inflate $bytes $packSize} bytes]} {
            Damaged $relative "its pack cannot be inflated ($bytes)"
        }
        if {[string length $bytes] > $packSize} {
            Damaged $relative "its pack inflates to more than its recorded size"
        }
        if {[string length $bytes] != $packSize || [zlib crc32 $bytes] != $packCrc} {
            Damaged $relative "its pack's checksum does not match"
        }
        set packRow $pack
        set packBytes $bytes
    }
    if {$offset < 0 || $size < 0 || $offset + $size > [string length $packBytes]} {
        Damaged $relative "it lies outside its pack"
    }
    set bytes [string range $packBytes $offset [expr {$offset + $size - 1}]]
    if {[zlib crc32 $bytes] != $crc} {
        Damaged $relative "its checksum does not match"
    }
    return $bytes
}

# A file in pieces (large files, and those an update changed): one checking pass over all of
# them, then a channel that holds one piece at a time. A file of one piece is served from
# memory, as it is checked.
proc ::vessel::payload::OpenPieces {first relative size crc} {
    set count [PieceCount $first $relative $size]
    if {$count == 1} {
        return [MemoryChannel [PieceBytes $first $relative $size $crc] $size]
    }
    upvar #0 [NewState] st
    array set st [list kind pieces first $first relative $relative size $size \
        data "" start 0 pos 0]
    set sum 0
    try {
        for {set i 0} {$i < $count} {incr i} {
            set sum [zlib crc32 [Piece st $i] $sum]
        }
        if {$sum != $crc} {Damaged $relative "its checksum does not match"}
    } on error {message options} {
        unset st
        return -options $options $message
    }
    NewChannel $st(name)
}

# How many pieces the file of size bytes from piece first holds, all of them in the payload.
proc ::vessel::payload::PieceCount {first relative size} {
    variable pieceSize
    set count [expr {($size + $pieceSize - 1) / $pieceSize}]
    if {$size <= 0 || $first < 1 || $first - 1 + $count > [tb::view size exe.pieces]} {
        Damaged $relative "its pieces are not in the payload"
    }
    return $count
}

# The bytes of a file of one piece, checked.
proc ::vessel::payload::PieceBytes {first relative size crc} {
    PieceCount $first $relative $size
    array set st [list first $first relative $relative size $size]
    set bytes [Piece st 0]
    if {[zlib crc32 $bytes] != $crc} {Damaged $relative "its checksum does not match"}
    return $bytes
}

# The bytes of piece i (from 0) of the file of a pieces channel, checked.
proc ::vessel::payload::Piece {stateVar i} {
    upvar 1 $stateVar st
    variable pieceSize
    set cursor exe.pieces![expr {$st(first) - 1 + $i}]
    lassign [tb::get $cursor size crc] length pieceCrc
    set wanted [expr {min($pieceSize, $st(size) - $i * $pieceSize)}]
    if {$length != $wanted} {Damaged $st(relative) "its piece [incr i] has the wrong size"}
    set bytes [tb::get $cursor contents]
    if {[string length $bytes] != $length && [catch {Inflate $bytes $length} bytes]} {
        Damaged $st(relative) "its piece [incr i] cannot be inflated ($bytes)"
    }
    if {[string length $bytes] > $length} {
        Damaged $st(relative) "its piece [incr i] inflates to more than its recorded size"
    }
    if {[string length $bytes] != $length || [zlib crc32 $bytes] != $pieceCrc} {
        Damaged $st(relative) "its piece [incr i] is damaged"
    }
    return $bytes
}

# What bytes in the zlib format inflate to, but never more than size + 1 bytes: data that
# would inflate to more (one byte more tells) takes no more memory than that.
proc ::vessel::payload::Inflate {bytes size} {
    set stream ::vessel::payload::inflate
    zlib sdecompress $stream
    try {
        $stream fill $bytes
        set made [$stream drain [expr {$size + 1}]]
        while {[string length $made] <= $size} {
            set piece [$stream drain [expr {$size + 1 - [string length $made]}]]
            if {![string length $piece]} break
            append made $piece
        }
    } finally {
        rename $stream {}
    }
    return $made
}

# Compressed and large: one checking pass over a stream, then a fresh stream to read from.
proc ::vessel::payload::OpenStream {cursor relative size crc} {
    upvar #0 [NewState] st
    array set st [list kind stream cursor $cursor relative $relative size $size]
    StreamStart st
    set sum 0
    try {
        while {[string length [set piece [StreamMore st]]]} {
            set sum [zlib crc32 $piece $sum]
        }
        if {$st(made) != $size || $sum != $crc} {
            Damaged $relative "its checksum does not match"
        }
    } on error {message options} {
        StreamStop st
        unset st
        return -options $options $message
    }
    StreamStop st
    StreamStart st
    NewChannel $st(name)
}

# The name of a new global array that holds the state of one channel; its element name
# holds that name.
proc ::vessel::payload::NewState {} {
    variable seq
    set name ::vessel::payload::channel[incr seq]
    set ${name}(name) $name
    return $name
}

# A reflected channel over the state array of that name.
proc ::vessel::payload::NewChannel {name} {
    set channel [::rechan [list ::vessel::payload::Channel $name] 2]
    # A file reads like a file: blocking, and in large pieces (the most Tcl buffers).
    fconfigure $channel -blocking 1 -buffersize 1048576
    return $channel
}

# Starts (or restarts) inflating the file from its first byte.
proc ::vessel::payload::StreamStart {stateVar} {
    upvar 1 $stateVar st
    set st(source) [tb::channel $st(cursor) contents]
    fconfigure $st(source) -translation binary
    set st(stream) $st(name)-inflate
    zlib sdecompress $st(stream)
    set st(sourceDone) 0
    set st(made) 0
    set st(data) ""
    set st(start) 0
    set st(pos) 0
}

proc ::vessel::payload::StreamStop {stateVar} {
    upvar 1 $stateVar st
    close $st(source)
    rename $st(stream) {}
}

# The next inflated piece of the file, or "" once all its bytes were made. Pieces are
# tested by length only: comparing binary data with "" would convert it to text. Data that ends
# early, does not inflate or inflates to more than the recorded size is damage.
proc ::vessel::payload::StreamMore {stateVar} {
    upvar 1 $stateVar st
    variable inChunk
    variable outChunk
    if {$st(made) >= $st(size)} {return ""}
    set stream $st(stream)
    while {1} {
        if {[$stream fill] == 0 && !$st(sourceDone)} {
            set input [read $st(source) $inChunk]
            if {![string length $input]} {
                set st(sourceDone) 1
            } else {
                $stream fill $input
            }
        }
        set before [$stream fill]
        if {[catch {$stream drain $outChunk} piece]} {
            if {$piece ne "buffer error" || $before > 0 || $st(sourceDone)} {
                Damaged $st(relative) "its compressed data cannot be inflated ($piece)"
            }
            continue
        }
        if {[string length $piece]} {
            incr st(made) [string length $piece]
            if {$st(made) > $st(size)} {
                Damaged $st(relative) "it inflates to more than its recorded size"
            }
            return $piece
        }
        # No output: progress means input was taken; none at all means the data ended.
        if {[$stream fill] == $before && ($before > 0 || $st(sourceDone))} {
            Damaged $st(relative) "its compressed data ends early"
        }
    }
}

# The reflected channel of a payload file (read-only): read, seek and close. stateVar is the
# global array of its state. Memory channels keep all bytes in data; stream channels keep
# the piece made last, whose first byte is at file position start.
proc ::vessel::payload::Channel {stateVar op name args} {
    upvar #0 $stateVar st
    switch -- $op {
        read {
            return [Read st [lindex $args 0]]
        }
        seek {
            return [Seek st {*}$args]
        }
        close {
            if {$st(kind) eq "stream"} {StreamStop st}
            unset st
            return
        }
        default {
            error "payload files are read-only"
        }
    }
}

# Up to count bytes from the current position.
proc ::vessel::payload::Read {stateVar count} {
    upvar 1 $stateVar st
    variable pieceSize
    if {$st(kind) eq "pieces" &&
            ($st(pos) < $st(start) || $st(pos) >= $st(start) + [string length $st(data)])} {
        if {$st(pos) >= $st(size)} {return ""}
        set i [expr {$st(pos) / $pieceSize}]
        set st(data) [Piece st $i]
        set st(start) [expr {$i * $pieceSize}]
    }
    while {$st(pos) >= $st(start) + [string length $st(data)]} {
        if {$st(pos) >= $st(size) || $st(kind) ne "stream"} {return ""}
        set next [StreamMore st]
        incr st(start) [string length $st(data)]
        set st(data) $next
    }
    set offset [expr {$st(pos) - $st(start)}]
    set length [string length $st(data)]
    if {$offset == 0 && $count >= $length} {
        # The whole piece: handed over as it is, without a copy.
        incr st(pos) $length
        return $st(data)
    }
    set piece [string range $st(data) $offset [expr {$offset + $count - 1}]]
    incr st(pos) [string length $piece]
    return $piece
}

# Moves to offset from the start (0), the current position (1) or the end (2). A stream
# goes back by starting over.
proc ::vessel::payload::Seek {stateVar offset whence} {
    upvar 1 $stateVar st
    set target [expr {$offset + [lindex [list 0 $st(pos) $st(size)] $whence]}]
    if {$target < 0} {error "cannot seek before the start"}
    if {$st(kind) eq "stream" && $target < $st(start)} {
        StreamStop st
        StreamStart st
    }
    set st(pos) $target
    return $target
}

::vessel::payload::Boot
