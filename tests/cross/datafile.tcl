# Writes and changes the same datafile on any machine, so that files made on machines of
# different byte orders can be compared through their JSON dumps.
#   vesselsh datafile.tcl write FILE        a new datafile: every column type, values whose
#                                           bytes differ between byte orders, a nested view
#   vesselsh datafile.tcl save FILE         the same rows in an in-memory storage, saved
#                                           to FILE through a channel
#   vesselsh datafile.tcl load FROM FILE    a new datafile FILE holding what the datafile
#                                           FROM holds, read in through a channel
#   vesselsh datafile.tcl change FILE MODE STEP
#                                           open FILE in MODE ("rw" or "extend"), apply
#                                           change STEP (1, 2 or 3) and commit
# Every write goes through the tb:: commands, as an installer's scripts write.
load {} Tb4tcl

# A byte string of n bytes counting up from start (all 256 values when n is 256 or more).
proc bytes {start n} {
    set out {}
    for {set i 0} {$i < $n} {incr i} {append out [format %c [expr {($start + $i) & 0xFF}]]}
    return [encoding convertto iso8859-1 $out]
}

# Fills the storage tagged db with the rows every machine writes.
proc fill {} {
    tb::view layout db.items {name:S count:I big:L ratio:F exact:D blob:B {parts {label:S n:I}}}
    tb::view layout db.flags {bit:I}
    # Widths of every integer encoding: small, one byte, two, four; negatives; 64-bit ends.
    set rows {
        {alpha 0 0 0.5 0.25 1}
        {beta 7 -1 -2.5 3.141592653589793 16}
        {gamma 200 4294967296 1e10 -1e-300 300}
        {delta -129 -9223372036854775808 -0.0 1e308 70000}
        {epsilon 70000 9223372036854775807 3.5 -2.2250738585072014e-308 0}
        {zeta -2147483648 1311768467463790320 100.125 6.02214076e23 2}
        {eta 2147483647 -4886718345 -7.75 -0.0 5}
    }
    set i 0
    foreach row $rows {
        lassign $row name count big ratio exact blobSize
        tb::row append db.items name $name count $count big $big ratio $ratio exact $exact \
            blob [bytes $i $blobSize]
        for {set j 0} {$j < $i} {incr j} {
            tb::row append db.items!$i.parts label $name-$j n [expr {$j * 65537 - $i}]
        }
        incr i
    }
    # A column of 1-bit values.
    foreach bit {1 0 1 1 0 0 0 1 1} {tb::row append db.flags bit $bit}
}

proc write {path} {
    file delete $path
    tb::file open db $path -nocommit
    fill
    tb::file commit db
    tb::file close db
}

proc save {path} {
    tb::file open db {}
    fill
    set channel [open $path wb]
    tb::file save db $channel
    close $channel
    tb::file close db
}

proc load {from path} {
    file delete $path
    tb::file open db $path -nocommit
    set channel [open $from rb]
    tb::file load db $channel
    close $channel
    tb::file commit db
    tb::file close db
}

proc change {path mode step} {
    set options [dict get {rw {} extend -extend} $mode]
    tb::file open db $path {*}$options -nocommit
    switch -- $step {
        1 {
            # New rows, values widened past their column's width, a grown blob.
            tb::row append db.items name theta count 100000 big -2 ratio 0.125 exact 2.5 \
                blob [bytes 9 4000]
            tb::set db.items!0 count 40000 big 8589934592
            tb::set db.items!2 blob [bytes 1 70000]
            tb::row append db.items!1.parts label beta-x n -70000
            tb::row append db.flags bit 0
        }
        2 {
            # Rows deleted, text and numbers replaced, a nested view emptied.
            tb::row delete db.items!3
            tb::set db.items!1 name BETA ratio 1e-5 exact -1e100
            tb::view size db.items!4.parts 0
            tb::set db.flags!0 bit 0
        }
        3 {
            # A new view beside the others, and values narrowed again.
            tb::view layout db.extra {key:S value:L}
            tb::row append db.extra key one value -1
            tb::row append db.extra key two value 281474976710656
            tb::set db.items!0 count 1 big 2
            tb::set db.items!2 blob {}
        }
        default {error "no change $step"}
    }
    tb::file commit db
    tb::file close db
}

switch -- [lindex $argv 0] {
    write {write [lindex $argv 1]}
    save {save [lindex $argv 1]}
    load {load {*}[lrange $argv 1 end]}
    change {change {*}[lrange $argv 1 end]}
    default {error "usage: datafile.tcl write|save FILE | load FROM FILE | change FILE MODE STEP"}
}
