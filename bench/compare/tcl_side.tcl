# The Tcl level of the SQLite comparison: one workload per run of tclsh8.6, with the loadable
# Tb4tcl package (found through TCLLIBPATH) or Debian's sqlite3 binding, written the way a
# script uses each of them.
#
#   tclsh8.6 tcl_side.tcl tabula|delete|wal insert|select|loop|sum|sort DIR
#   tclsh8.6 tcl_side.tcl tabula objinsert|cursors|restrict DIR
#     insert  a new file of CMP_TCL_ROWS rows (k:I n:I s), one commit (SQLite: one
#             transaction); its file serves the other workloads
#     objinsert  (Tabula only, against SQLite's insert) the same rows into a file of its own
#             through a view object, `$o insert end k $k n $n s $s`, one commit
#     select  the rows with a plain criterion on n (tb::select / SELECT ... WHERE)
#     loop    every row's n and s read in a loop (tb::loop with tb::get / db eval with a body)
#     sum     every row's n summed in a loop (tb::rows / db eval with a body)
#     sort    the rows in the order of s (tb::select -sort / SELECT ... ORDER BY)
# and two measures of the tb:: layer alone, each against a baseline of its own run:
#     cursors  live cursors db.t!i made and resolved, 4N against N (time_many, time_few)
#     restrict tb::view restrict of keys through a stored hash map against `$h select` of
#              the same keys on the hashed view object (time_restrict, time_select)
# The engine "delete" is SQLite with journal_mode=DELETE and synchronous=FULL, "wal" SQLite
# with journal_mode=WAL and synchronous=NORMAL. Output: "name value" lines as the C++ sides
# print them (see compare_common.h).

lassign $argv engine workload dir
set tabulaOnly {objinsert cursors restrict}
if {$engine ni {tabula delete wal} || $workload ni [list insert select loop sum sort {*}$tabulaOnly]
        || $dir eq "" || ($workload in $tabulaOnly && $engine ne "tabula")} {
    puts stderr "usage: tclsh8.6 tcl_side.tcl tabula|delete|wal insert|select|loop|sum|sort DIR\
        \n       tclsh8.6 tcl_side.tcl tabula objinsert|cursors|restrict DIR"
    exit 2
}
proc envNumber {name default} {
    if {![info exists ::env($name)] || $::env($name) eq ""} {return $default}
    return $::env($name)
}
set rows [envNumber CMP_TCL_ROWS 100000]
set rounds [envNumber CMP_ROUNDS 5]
set selectValue 42

# --- the data: row i is key 2i+1, a small int below 100 and a unique lower-case text --------

# A 31-bit linear congruential generator from a fixed seed: the same rows on every run.
set seed 20240611
proc random {limit} {
    set ::seed [expr {($::seed * 1103515245 + 12345) & 0x7fffffff}]
    return [expr {($::seed >> 8) % $limit}]
}
proc base36 {i} {
    set digits 0123456789abcdefghijklmnopqrstuvwxyz
    set text ""
    while 1 {
        set text [string index $digits [expr {$i % 36}]]$text
        set i [expr {$i / 36}]
        if {$i == 0} {return $text}
    }
}
proc makeRows {rows} {
    set data {}
    for {set i 0} {$i < $rows} {incr i} {
        set n [random 100]
        set text ""
        for {set c [expr {4 + [random 9]}]} {$c > 0} {incr c -1} {
            append text [format %c [expr {97 + [random 26]}]]
        }
        lappend data [expr {2 * $i + 1}] $n $text-[base36 $i]
    }
    return $data
}

# --- the two engines -------------------------------------------------------------------------

set path [file join $dir tcl-$engine[expr {$workload eq "objinsert" ? "-obj" : ""}].db]

if {$engine eq "tabula"} {
    puts "version [package require Tb4tcl]"
    proc openStore {readonly} {
        if {$readonly} {tb::file open db $::path -readonly} else {tb::file open db $::path}
    }
    proc closeStore {} {tb::file close db}
    proc insert {data} {
        openStore 0
        tb::view layout db.t {k:I n:I s}
        foreach {k n s} $data {tb::row append db.t k $k n $n s $s}
        tb::file commit db
        closeStore
    }
    proc objInsert {data} {
        openStore 0
        tb::view layout db.t {k:I n:I s}
        set o [tb::view open db.t]
        foreach {k n s} $data {$o insert end k $k n $n s $s}
        tb::file commit db
        $o close
        closeStore
    }
    proc selectRows {value} {tb::select db.t n $value}
    proc loopRows {} {
        set sum 0
        set length 0
        tb::loop c db.t {
            lassign [tb::get $c n s] n s
            incr sum $n
            incr length [string length $s]
        }
        return [list $sum $length]
    }
    proc sumRows {} {
        set sum 0
        tb::rows {n} db.t {incr sum $n}
        return $sum
    }
    proc sortRows {} {tb::select db.t -sort s}
    # Positions to keys, for the checks.
    proc keysOf {positions} {
        set keys {}
        foreach p $positions {lappend keys [tb::get db.t!$p k]}
        return $keys
    }
    proc contents {} {
        set sum 0
        tb::loop c db.t {incr sum [tb::get $c n]}
        return "rows=[tb::view size db.t] sum=$sum"
    }
} else {
    puts "version [package require sqlite3]"
    proc openStore {readonly} {
        sqlite3 db $::path -readonly $readonly
        db eval [expr {$::engine eq "wal" ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL"}]
    }
    proc closeStore {} {db close}
    proc insert {data} {
        openStore 0
        db eval [expr {$::engine eq "wal" ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=DELETE"}]
        db eval {CREATE TABLE t(k INTEGER PRIMARY KEY, n INTEGER, s TEXT)}
        db transaction {
            foreach {k n s} $data {db eval {INSERT INTO t VALUES($k, $n, $s)}}
        }
        closeStore
    }
    proc selectRows {value} {db eval {SELECT k FROM t WHERE n = $value}}
    proc loopRows {} {
        set sum 0
        set length 0
        db eval {SELECT n, s FROM t} {
            incr sum $n
            incr length [string length $s]
        }
        return [list $sum $length]
    }
    proc sumRows {} {
        set sum 0
        db eval {SELECT n FROM t} {incr sum $n}
        return $sum
    }
    proc sortRows {} {db eval {SELECT k FROM t ORDER BY s}}
    proc keysOf {keys} {return $keys}
    proc contents {} {
        db eval {SELECT count(*) AS rows, sum(n) AS sum FROM t} break
        return "rows=$rows sum=$sum"
    }
}

# --- measuring -------------------------------------------------------------------------------

proc removeFiles {} {
    foreach suffix {"" -journal -wal -shm} {file delete -force $::path$suffix}
}
# Runs the script once to warm up and then $rounds times, printing each timed round's seconds
# under name; every round's result must be the first one's. Returns the result.
proc rounds {script {name time}} {
    for {set round 0} {$round <= $::rounds} {incr round} {
        set start [clock microseconds]
        set result [uplevel 1 $script]
        set seconds [expr {([clock microseconds] - $start) / 1e6}]
        if {$round > 0} {puts "$name $seconds"}
        if {$round == 0} {
            set first $result
        } elseif {$result ne $first} {
            puts stderr "compare: rounds disagree"
            exit 1
        }
    }
    return $first
}
proc keyDigest {keys} {
    return "count=[llength $keys] sum=[tcl::mathop::+ 0 {*}$keys] order=[zlib crc32 [join $keys ,]]"
}
proc peakKb {} {
    set f [open /proc/self/status]
    set status [read $f]
    close $f
    regexp {VmHWM:\s+(\d+)} $status -> kb
    return $kb
}

switch $workload {
    insert - objinsert {
        set data [makeRows $rows]
        set command [expr {$workload eq "insert" ? "insert" : "objInsert"}]
        rounds {
            removeFiles
            $command $data
        }
        puts "size [file size $path]"
        openStore 1
        puts "check [contents]"
    }
    select {
        openStore 1
        set found [rounds {selectRows $selectValue}]
        puts "check [keyDigest [keysOf $found]]"
    }
    loop {
        openStore 1
        lassign [rounds loopRows] sum length
        puts "check sum=$sum length=$length"
    }
    sum {
        openStore 1
        puts "check sum=[rounds sumRows]"
    }
    cursors {
        openStore 1
        set few [expr {[tb::view size db.t] / 4}]
        proc holdCursors {count} {
            set held {}
            for {set i 0} {$i < $count} {incr i} {
                set c db.t!$i
                tb::get $c n
                lappend held $c
            }
            return [llength $held]
        }
        rounds [list holdCursors $few] time_few
        rounds [list holdCursors [expr {4 * $few}]] time_many
        puts "check cursors=$few"
    }
    restrict {
        openStore 1
        # The hash map lives in memory, next to the read-only storage's views.
        tb::file open mem
        tb::view layout mem.map {_H:I _R:I}
        set keys [tb::view size db.t]
        set hashed [[tb::view open db.t] view hash [tb::view open mem.map]]
        proc restrictKeys {keys} {
            set found 0
            for {set i 0} {$i < $keys} {incr i 7} {
                incr found [lindex [tb::view restrict db.t mem.map 1 [expr {2 * $i + 1}]] 2]
            }
            return $found
        }
        proc selectKeys {keys} {
            set found 0
            for {set i 0} {$i < $keys} {incr i 7} {
                set result [$::hashed select k [expr {2 * $i + 1}]]
                incr found [$result size]
                $result close
            }
            return $found
        }
        set a [rounds [list restrictKeys $keys] time_restrict]
        set b [rounds [list selectKeys $keys] time_select]
        if {$a != $b} {
            puts stderr "compare: restrict found $a keys, select $b"
            exit 1
        }
        puts "check found=$a"
    }
    sort {
        openStore 1
        set order [rounds sortRows]
        puts "check [keyDigest [keysOf $order]]"
    }
}
closeStore
puts "peak_kb [peakKb]"
