# The side-by-side comparison of Tabula with SQLite (`make bench-compare`).
#
#   tclsh8.6 compare.tcl ?-smoke? BUILD_DIR
#
# Runs every workload of compare_tabula, compare_sqlite (in two journal modes) and
# tcl_side.tcl, each in a process of its own, so that each reports its own peak memory, and
# those of compare_installer, which times installers made by the build's `tabula wrap` against
# tclsh8.6 (start-up) and tar xzf (an install). Every
# program runs a warm-up round and then CMP_ROUNDS timed rounds; the report shows the
# median. Both engines get the same rows from a fixed seed, and every result (sums, rows
# found, the order of a sort, the contents after the commits) must be the same on both
# sides: a mismatch ends the run with an error and no report.
#
# Writes bench/report.md (the tables, the settings, the goals met and missed), bench/report.png
# (the ratios, drawn by gnuplot with report.gp) and the table of README.md between its
# bench-compare markers. -smoke runs on small data with one round, checks the results and
# writes its report into the scratch folder only (for the test suite: no timing is judged).
#
# Sizes from the environment: CMP_ROWS (1000000), CMP_LOOKUPS (100000), CMP_BIG_ROWS (1400000),
# CMP_BIG_TEXT (60: mean text length of the big table, which makes it about 100 MB),
# CMP_INSERTS (100000: random inserts into a keyed view), CMP_TCL_ROWS (100000),
# CMP_DOC_FILES (2194) and CMP_DOC_BYTES (12000000: the tree installed), CMP_START_RUNS (50:
# starts per round of an empty installer), CMP_ROUNDS (5). CMP_WORK names the scratch folder
# (default: a new one under TMPDIR or /tmp, removed at the end); CMP_REPORT_DIR where the
# report goes (bench/).

set here [file dirname [file normalize [info script]]]
set source [file dirname [file dirname $here]]

# Ends the run. A scratch folder of its own making goes too; one named by CMP_WORK stays, with
# the files of the failed run.
proc fail {message} {
    puts stderr "bench-compare: $message"
    if {[info exists ::removeWork] && $::removeWork} {
        file delete -force $::work
        puts stderr "bench-compare: (set CMP_WORK to a folder to keep the files of a run)"
    }
    exit 1
}

set smoke 0
set arguments $argv
if {[lindex $arguments 0] eq "-smoke"} {
    set smoke 1
    set arguments [lrange $arguments 1 end]
}
if {[llength $arguments] != 1} {
    puts stderr "usage: tclsh8.6 compare.tcl ?-smoke? BUILD_DIR"
    exit 2
}
set build [file normalize [lindex $arguments 0]]
set programs(tabula) [file join $build bench compare_tabula]
set programs(sqlite) [file join $build bench compare_sqlite]
set programs(installer) [file join $build bench compare_installer]
# compare_installer wraps installers with these two.
set programs(tool) [file join $build tabula]
set programs(runtime) [file join $build vessel]
foreach name {tabula sqlite installer tool runtime} {
    if {![file executable $programs($name)]} {
        fail "$programs($name) is missing: `make bench-compare` builds it (it needs libsqlite3-dev)"
    }
}
if {![file exists [file join $build lib tb4tcl pkgIndex.tcl]]} {
    fail "the Tb4tcl package is missing under $build/lib: build the target tb4tcl_module"
}
set env(TCLLIBPATH) [list [file join $build lib]]
if {[catch {exec [info nameofexecutable] << {puts [package require sqlite3]}} message]} {
    fail "tclsh8.6 has no sqlite3 package (Debian's libsqlite3-tcl): $message"
}
if {!$smoke && [auto_execok gnuplot] eq ""} {
    fail "gnuplot is missing (Debian's gnuplot-nox; scripts/setup.sh installs it)"
}

# --- sizes and folders -----------------------------------------------------------------------

set defaults {CMP_ROWS 1000000 CMP_LOOKUPS 100000 CMP_BIG_ROWS 1400000 CMP_BIG_TEXT 60
    CMP_INSERTS 100000 CMP_TCL_ROWS 100000 CMP_DOC_FILES 2194 CMP_DOC_BYTES 12000000
    CMP_START_RUNS 50 CMP_ROUNDS 5}
if {$smoke} {
    set defaults {CMP_ROWS 3000 CMP_LOOKUPS 2000 CMP_BIG_ROWS 3000 CMP_BIG_TEXT 60
        CMP_INSERTS 2000 CMP_TCL_ROWS 2000 CMP_DOC_FILES 40 CMP_DOC_BYTES 200000
        CMP_START_RUNS 2 CMP_ROUNDS 1}
}
foreach {name value} $defaults {
    if {![info exists env($name)] || $env($name) eq ""} {set env($name) $value}
    if {![string is integer -strict $env($name)] || $env($name) <= 0} {
        fail "$name=$env($name) is not a positive number"
    }
    set size($name) $env($name)
}

if {[info exists env(CMP_WORK)] && $env(CMP_WORK) ne ""} {
    set work [file normalize $env(CMP_WORK)]
    file mkdir $work
    set removeWork 0
} else {
    set tmp [expr {[info exists env(TMPDIR)] && $env(TMPDIR) ne "" ? $env(TMPDIR) : "/tmp"}]
    set work [file join $tmp bench-compare-[pid]]
    file mkdir $work
    set removeWork 1
}
if {$smoke} {
    set reportDir $work
} elseif {[info exists env(CMP_REPORT_DIR)] && $env(CMP_REPORT_DIR) ne ""} {
    set reportDir [file normalize $env(CMP_REPORT_DIR)]
} else {
    set reportDir [file join $source bench]
}

# --- running the sides -----------------------------------------------------------------------

# The sides: Tabula, SQLite in each journal mode, and the same three at the Tcl level.
set sqliteModes {delete wal}
set modeName(delete) "SQLite (DELETE, FULL)"
set modeName(wal) "SQLite (WAL, NORMAL)"

# Runs one workload on one side and keeps what it printed as results(side,id): a dictionary
# from each name to the list of its values, in the order printed.
proc run {id side args} {
    global programs work here results
    switch -glob -- $side {
        tabula - installer {
            set command [list $programs($side) [lindex $args 0] $work {*}[lrange $args 1 end]]
        }
        tcl-* {
            set command [list [info nameofexecutable] [file join $here tcl_side.tcl] \
                [string range $side 4 end] [lindex $args 0] $work]
        }
        default {
            set command [list $programs(sqlite) $side [lindex $args 0] $work \
                {*}[lrange $args 1 end]]
        }
    }
    puts -nonewline [format "  %-22s %-11s" $id $side]
    flush stdout
    set start [clock milliseconds]
    if {[catch {exec {*}$command 2>@ stderr} output]} {
        puts ""
        fail "[join $command] failed: $output"
    }
    set figures {}
    foreach line [split $output \n] {
        if {[regexp {^(\S+) (.*)$} $line -> name value]} {dict lappend figures $name $value}
    }
    set results($side,$id) $figures
    puts [format "%6.1f s" [expr {([clock milliseconds] - $start) / 1000.0}]]
}

proc section {title} {
    puts "== $title"
}

set started [clock seconds]
puts "bench-compare: scratch folder $work"
puts "  rows $size(CMP_ROWS), lookups $size(CMP_LOOKUPS), big table $size(CMP_BIG_ROWS) rows\
    (text ~$size(CMP_BIG_TEXT)), random inserts $size(CMP_INSERTS), Tcl rows\
    $size(CMP_TCL_ROWS), installed tree $size(CMP_DOC_FILES) files of $size(CMP_DOC_BYTES)\
    bytes, $size(CMP_ROUNDS) rounds"

section "C++ level: the bulk table"
run bulk tabula bulk
run bulk_hashed tabula bulk_hashed
foreach mode $sqliteModes {run bulk $mode bulk}
foreach workload {keyed_insert scan lookup open_hash range sort} {
    run $workload tabula $workload
    foreach mode $sqliteModes {run $workload $mode $workload}
}
run sort_std tabula sort_std

section "C++ level: the big table"
run big tabula big
foreach mode $sqliteModes {run big $mode big}
foreach temperature {warm cold} {
    foreach layout {plain blocked} {run open_${layout}_$temperature tabula open_read $layout $temperature}
    foreach mode $sqliteModes {run open_$temperature $mode open_read $temperature}
}
foreach layout {plain blocked} {run commit_$layout tabula commit_one $layout}
foreach mode $sqliteModes {run commit $mode commit_one}

section "Tcl level"
foreach workload {insert select loop sum sort} {
    foreach engine {tabula delete wal} {run tcl_$workload tcl-$engine $workload}
}
# Measures of the tb:: layer alone, each a ratio within its own run.
foreach workload {cursors restrict} {run tcl_$workload tcl-tabula $workload}
# Against SQLite's insert: the same rows through a view object.
run tcl_objinsert tcl-tabula objinsert

section "Installers: start-up against tclsh8.6, an install against tar xzf"
run installer_prepare installer prepare $build
run installer_start installer start
run installer_install installer install
set elapsed [expr {[clock seconds] - $started}]

# --- the results must agree ------------------------------------------------------------------

# Every "check" line of every run in the group must be the same text.
proc agree {what members} {
    global results
    set first ""
    set lines {}
    foreach member $members {
        lassign $member side id
        if {![dict exists $results($side,$id) check]} {fail "$side $id reported no result"}
        foreach check [dict get $results($side,$id) check] {
            lappend lines [format "    %-11s %-18s %s" $side $id $check]
            if {$first eq ""} {
                set first $check
            } elseif {$check ne $first} {
                set mismatch 1
            }
        }
    }
    if {[info exists mismatch]} {
        fail "MISMATCH: the engines disagree on $what:\n[join $lines \n]"
    }
}

proc members {ids sides} {
    set list {}
    foreach id $ids {foreach side $sides {lappend list [list $side $id]}}
    return $list
}
set sqliteSides $sqliteModes
agree "the bulk table" [concat {{tabula bulk} {tabula bulk_hashed}} [members bulk $sqliteSides]]
foreach workload {keyed_insert scan lookup open_hash range} {
    agree "the $workload" [members $workload [concat tabula $sqliteSides]]
}
agree "the sort" [concat {{tabula sort} {tabula sort_std}} [members sort $sqliteSides]]
agree "the big table" [members big [concat tabula $sqliteSides]]
agree "the row read after an open" [concat \
    [members {open_plain_warm open_blocked_warm open_plain_cold open_blocked_cold} tabula] \
    [members {open_warm open_cold} $sqliteSides]]
agree "the contents after the one-cell commits" [concat \
    [members {commit_plain commit_blocked} tabula] [members commit $sqliteSides]]
agree "the Tcl insert" [concat {{tcl-tabula tcl_objinsert}} \
    [members tcl_insert {tcl-tabula tcl-delete tcl-wal}]]
foreach workload {select loop sum sort} {
    agree "the Tcl $workload" [members tcl_$workload {tcl-tabula tcl-delete tcl-wal}]
}
agree "the installed tree" {{installer installer_prepare} {installer installer_install}}
puts "bench-compare: both engines gave the same results"

# --- figures ---------------------------------------------------------------------------------

proc median {values} {
    set sorted [lsort -real $values]
    set n [llength $sorted]
    if {$n == 0} {return ""}
    set middle [expr {$n / 2}]
    if {$n % 2} {return [lindex $sorted $middle]}
    return [expr {([lindex $sorted [expr {$middle - 1}]] + [lindex $sorted $middle]) / 2.0}]
}

proc figure {side id name} {
    global results
    if {![dict exists $results($side,$id) $name]} {fail "$side $id reported no $name"}
    return [median [dict get $results($side,$id) $name]]
}

# Three significant digits, never in exponent form.
proc digits3 {value} {
    if {$value >= 99.95} {return [format "%.0f" $value]}
    if {$value >= 9.995} {return [format "%.1f" $value]}
    return [format "%.2f" $value]
}

proc show {value unit} {
    switch $unit {
        s {
            if {$value >= 0.9995} {return "[digits3 $value] s"}
            if {$value >= 0.0009995} {return "[digits3 [expr {$value * 1e3}]] ms"}
            return "[digits3 [expr {$value * 1e6}]] \u00b5s"
        }
        bytes {
            if {$value >= 999500} {return "[digits3 [expr {$value / 1e6}]] MB"}
            if {$value >= 999.5} {return "[digits3 [expr {$value / 1e3}]] KB"}
            return [format "%.0f B" $value]
        }
        kb {return "[digits3 [expr {$value / 1e3}]] MB"}
    }
}

proc ratio {a b} {
    if {$b == 0} {return Inf}
    return [expr {double($a) / $b}]
}
proc showRatio {r} {
    if {$r eq "Inf"} {return "\u221e"}
    if {$r < 0.1} {return [format "%.3f" $r]}
    if {$r < 10} {return [format "%.2f" $r]}
    return [format "%.0f" $r]
}

# The measures of the main table: label, short label (for the chart), unit, the Tabula figure
# {side id name}, the SQLite figure {id name} (taken in both modes), and the goal: "" (none),
# {ratio X} (Tabula / SQLite (DELETE, FULL) at most X) or {below X} (Tabula's figure below X).
set rows [list \
    [list "Bulk add of $size(CMP_ROWS) rows + durable commit" "bulk add" s {tabula bulk time} \
        {bulk time} {ratio 0.5}] \
    [list "Bulk add + a stored hash view on the key + durable commit" "bulk add + hash" s \
        {tabula bulk_hashed time} {bulk time} ""] \
    [list "File size after the bulk add" "file size" bytes {tabula bulk size} {bulk size} ""] \
    [list "File size with the stored hash view" "file size + hash" bytes \
        {tabula bulk_hashed size} {bulk size} ""] \
    [list "$size(CMP_INSERTS) random inserts into a keyed view (stored hash view / INTEGER\
        PRIMARY KEY) + durable commit" "random inserts" s {tabula keyed_insert time} \
        {keyed_insert time} {ratio 1.0}] \
    [list "Full scan summing the small int" "scan" s {tabula scan time} {scan time} {ratio 0.2}] \
    [list "Open + $size(CMP_LOOKUPS) lookups by key (stored hash view / INTEGER PRIMARY KEY)" \
        "open + lookups" s {tabula lookup time_with_open} {lookup time_with_open} {ratio 0.33}] \
    [list "$size(CMP_LOOKUPS) lookups by key, open not counted" "lookups" s \
        {tabula lookup time} {lookup time} ""] \
    [list "Open + the stored hash view + the first lookup by key, warm" "open hash + 1 lookup" \
        s {tabula open_hash time} {open_hash time} {ratio 5}] \
    [list "Range selection on the small int (about 5% of the rows)" "range select" s \
        {tabula range time} {range time} ""] \
    [list "Sort of $size(CMP_ROWS) rows by the text, read in order" "sort" s {tabula sort time} \
        {sort time} {ratio 1.0}] \
    [list "Big table: file size, plain view" "big file, plain" bytes {tabula big size_plain} \
        {big size} ""] \
    [list "Big table: file size, blocked view" "big file, blocked" bytes \
        {tabula big size_blocked} {big size} ""] \
    [list "Open the big file + read one row, warm, plain view" "open+read, plain" s \
        {tabula open_plain_warm time} {open_warm time} {ratio 2}] \
    [list "Open the big file + read one row, warm, blocked view" "open+read, blocked" s \
        {tabula open_blocked_warm time} {open_warm time} {ratio 2}] \
    [list "Open the big file + read one row, cold, plain view" "cold open, plain" s \
        {tabula open_plain_cold time} {open_cold time} {ratio 3}] \
    [list "Open the big file + read one row, cold, blocked view" "cold open, blocked" s \
        {tabula open_blocked_cold time} {open_cold time} {ratio 3}] \
    [list "One-cell commit on the big table, time, plain view" "commit time, plain" s \
        {tabula commit_plain time} {commit time} ""] \
    [list "One-cell commit on the big table, time, blocked view" "commit time, blocked" s \
        {tabula commit_blocked time} {commit time} {ratio 1.5}] \
    [list "One-cell commit, bytes written (wchar), plain view" "commit bytes, plain" bytes \
        {tabula commit_plain wchar} {commit wchar} ""] \
    [list "One-cell commit, bytes written (wchar), blocked view" "commit bytes, blocked" bytes \
        {tabula commit_blocked wchar} {commit wchar} {below 65536}] \
    [list "One-cell commit, page-cache bytes dirtied (write_bytes), plain view" \
        "dirtied, plain" bytes {tabula commit_plain write_bytes} {commit write_bytes} ""] \
    [list "One-cell commit, page-cache bytes dirtied (write_bytes), blocked view" \
        "dirtied, blocked" bytes {tabula commit_blocked write_bytes} {commit write_bytes} ""] \
    [list "Tcl: insert $size(CMP_TCL_ROWS) rows + commit" "Tcl insert" s \
        {tcl-tabula tcl_insert time} {tcl_insert time} ""] \
    [list "Tcl: the same rows through a view object (\$o insert end) + commit" \
        "Tcl object insert" s {tcl-tabula tcl_objinsert time} {tcl_insert time} {ratio 1.0}] \
    [list "Tcl: select with a plain criterion (tb::select)" "Tcl select" s \
        {tcl-tabula tcl_select time} {tcl_select time} {ratio 1.0}] \
    [list "Tcl: loop over the rows reading two values (tb::loop)" "Tcl row loop" s \
        {tcl-tabula tcl_loop time} {tcl_loop time} {ratio 1.0}] \
    [list "Tcl: sum one integer over the rows (tb::rows)" "Tcl rows sum" s \
        {tcl-tabula tcl_sum time} {tcl_sum time} {ratio 1.0}] \
    [list "Tcl: sort by the text (tb::select -sort)" "Tcl sort" s {tcl-tabula tcl_sort time} \
        {tcl_sort time} {ratio 1.0}] \
]

# Peak memory, one row per workload process: label, the Tabula run, the SQLite run, and the
# goal (Tabula / SQLite (DELETE, FULL) at most). A C++ workload that only reads a datafile
# has everything it needs on the file, which the mapping shows without a copy: at most as
# much as SQLite (1). One that writes holds what it changes: at most twice as much (2). At
# the Tcl level the interpreter, the package and the script's own lists make most of either
# side's peak: 2, whatever the workload.
set memoryRows {
    {"Bulk add" {tabula bulk} bulk 2}
    {"Bulk add + hash view (keyed build)" {tabula bulk_hashed} bulk 2}
    {"Random inserts into a keyed view" {tabula keyed_insert} keyed_insert 2}
    {"Full scan" {tabula scan} scan 1}
    {"Open + lookups" {tabula lookup} lookup 1}
    {"Open + hash view + first lookup" {tabula open_hash} open_hash 1}
    {"Range selection" {tabula range} range 1}
    {"Sort" {tabula sort} sort 1}
    {"Open + read one row, plain" {tabula open_plain_warm} open_warm 1}
    {"Open + read one row, blocked" {tabula open_blocked_warm} open_warm 1}
    {"One-cell commits, plain" {tabula commit_plain} commit 2}
    {"One-cell commits, blocked" {tabula commit_blocked} commit 2}
    {"Tcl: insert" {tcl-tabula tcl_insert} tcl_insert 2}
    {"Tcl: view object insert" {tcl-tabula tcl_objinsert} tcl_insert 2}
    {"Tcl: select" {tcl-tabula tcl_select} tcl_select 2}
    {"Tcl: row loop" {tcl-tabula tcl_loop} tcl_loop 2}
    {"Tcl: rows sum" {tcl-tabula tcl_sum} tcl_sum 2}
    {"Tcl: sort" {tcl-tabula tcl_sort} tcl_sort 2}
}

# The installer rows, each against a baseline of its own run that is not SQLite: label, short
# label, unit, the Vessel figure and the baseline's {side id name}, what the baseline is,
# and the goal as in the main table.
set baselineRows [list \
    [list "Start of an installer with an empty main.tcl, Tcl library bundled" \
        "start, bundled Tcl" s {installer installer_start time_bundled} \
        {installer installer_start time_tclsh} "tclsh8.6, empty script" {ratio 1.2}] \
    [list "Start of an installer with an empty main.tcl, host's Tcl library (--host-tcl)" \
        "start, host Tcl" s {installer installer_start time_host} \
        {installer installer_start time_tclsh} "tclsh8.6, empty script" {ratio 1.2}] \
    [list "Install of $size(CMP_DOC_FILES) files ([show $size(CMP_DOC_BYTES) bytes]) with the\
        installer front end" "install a tree" s {installer installer_install time_installer} \
        {installer installer_install time_tar} "tar xzf" {ratio 1.0}] \
]

# The SQLite side of a figure: the Tcl-level runs are named tcl-<mode>.
proc sqliteSide {mode tabulaSide} {
    return [expr {[string match tcl-* $tabulaSide] ? "tcl-$mode" : $mode}]
}

proc goalText {goal} {
    switch [lindex $goal 0] {
        ratio {return "\u2264 [lindex $goal 1]"}
        below {return "Tabula < [expr {[lindex $goal 1] / 1024}] KiB"}
        default {return ""}
    }
}
# met, missed, or "" when there is no goal.
proc goalStatus {goal tabula reference} {
    switch [lindex $goal 0] {
        ratio {set met [expr {[ratio $tabula $reference] <= [lindex $goal 1]}]}
        below {set met [expr {$tabula < [lindex $goal 1]}]}
        default {return ""}
    }
    return [expr {$met ? "met" : "**missed**"}]
}

# --- the report ------------------------------------------------------------------------------

set table {}
lappend table "| measure | Tabula | $modeName(delete) | ratio | $modeName(wal) | ratio | goal | |"
lappend table "|---|--:|--:|--:|--:|--:|---|---|"
set chart {}
set metCount 0
set missedCount 0
foreach row $rows {
    lassign $row label short unit tabulaRef sqliteRef goal
    lassign $tabulaRef side id name
    set tabula [figure $side $id $name]
    set cells [list $label [show $tabula $unit]]
    set chartLine [list $short]
    foreach mode $sqliteModes {
        set reference [figure [sqliteSide $mode $side] {*}$sqliteRef]
        set sqliteFigure($mode) $reference
        lappend cells [show $reference $unit] [showRatio [ratio $tabula $reference]]
        set r [ratio $tabula $reference]
        lappend chartLine [if {$r eq "Inf" || $r <= 0} {list NaN} else {list $r}]
    }
    set status [goalStatus $goal $tabula $sqliteFigure(delete)]
    if {$status eq "met"} {incr metCount} elseif {$status ne ""} {incr missedCount}
    lappend cells [goalText $goal] $status
    lappend table "| [join $cells { | }] |"
    lappend chartLine [if {[lindex $goal 0] eq "ratio"} {lindex $goal 1} else {list NaN}] NaN
    lappend chart $chartLine
}

set baselineTable {}
lappend baselineTable "| measure | Vessel | baseline | its time | ratio | goal | |"
lappend baselineTable "|---|--:|---|--:|--:|---|---|"
foreach row $baselineRows {
    lassign $row label short unit vesselRef baselineRef baselineName goal
    set vessel [figure {*}$vesselRef]
    set reference [figure {*}$baselineRef]
    set r [ratio $vessel $reference]
    set status [goalStatus $goal $vessel $reference]
    if {$status eq "met"} {incr metCount} elseif {$status ne ""} {incr missedCount}
    lappend baselineTable "| [join [list $label [show $vessel $unit] $baselineName\
        [show $reference $unit] [showRatio $r] [goalText $goal] $status] { | }] |"
    lappend chart [list $short NaN NaN [lindex $goal 1] \
        [if {$r eq "Inf" || $r <= 0} {list NaN} else {list $r}]]
}

set stdSort [figure tabula sort_std time]
set tabulaSort [figure tabula sort time]
set stdRatio [ratio $tabulaSort $stdSort]
set stdStatus [expr {$stdRatio <= 1.5 ? "met" : "**missed**"}]
if {$stdStatus eq "met"} {incr metCount} else {incr missedCount}

# The tb:: layer alone: time per live cursor with 4N cursors against N (linear growth keeps
# it near 1), and restrict through a stored hash map against a select on the hashed view.
set cursorFew [figure tcl-tabula tcl_cursors time_few]
set cursorMany [figure tcl-tabula tcl_cursors time_many]
set cursorRatio [ratio [expr {$cursorMany / 4.0}] $cursorFew]
set cursorStatus [expr {$cursorRatio <= 1.5 ? "met" : "**missed**"}]
set restrictTime [figure tcl-tabula tcl_restrict time_restrict]
set hashSelectTime [figure tcl-tabula tcl_restrict time_select]
set restrictRatio [ratio $restrictTime $hashSelectTime]
set restrictStatus [expr {$restrictRatio <= 3 ? "met" : "**missed**"}]
foreach status [list $cursorStatus $restrictStatus] {
    if {$status eq "met"} {incr metCount} else {incr missedCount}
}

set memoryTable {}
lappend memoryTable "| workload | Tabula | $modeName(delete) | ratio | $modeName(wal) | ratio | goal | |"
lappend memoryTable "|---|--:|--:|--:|--:|--:|---|---|"
set memoryChart {}
foreach row $memoryRows {
    lassign $row label tabulaRun sqliteId memoryGoal
    lassign $tabulaRun side id
    set tabula [figure $side $id peak_kb]
    set cells [list $label [show $tabula kb]]
    set chartLine [list $label]
    foreach mode $sqliteModes {
        set sqliteFigure($mode) [figure [sqliteSide $mode $side] $sqliteId peak_kb]
        set r [ratio $tabula $sqliteFigure($mode)]
        lappend cells [show $sqliteFigure($mode) kb] [showRatio $r]
        lappend chartLine $r
    }
    set status [goalStatus [list ratio $memoryGoal] $tabula $sqliteFigure(delete)]
    if {$status eq "met"} {incr metCount} else {incr missedCount}
    lappend cells "\u2264 $memoryGoal" $status
    lappend memoryTable "| [join $cells { | }] |"
    lappend chartLine $memoryGoal NaN
    lappend memoryChart $chartLine
}

# Where and what was measured.
proc firstMatch {pattern text} {
    if {[regexp -line $pattern $text -> value]} {return [string trim $value]}
    return "?"
}
set cpu "?"
catch {
    set f [open /proc/cpuinfo]
    set cpu [firstMatch {^model name\s*:(.*)$} [read $f]]
    close $f
}
set revision "?"
catch {
    set revision [exec git -C $source rev-parse --short HEAD]
    if {[exec git -C $source status --porcelain --untracked-files=no] ne ""} {
        append revision " with uncommitted changes"
    }
}
set sqliteVersion [lindex [dict get $results(delete,bulk) version] 0]
set bindingVersion [lindex [dict get $results(tcl-delete,tcl_insert) version] 0]
set tb4tclVersion [lindex [dict get $results(tcl-tabula,tcl_insert) version] 0]
set cores [exec nproc]
set kernel [exec uname -r]

set report {}
lappend report "# Tabula against SQLite" ""
lappend report "Made by `make bench-compare` (bench/compare/) on [clock format $started\
    -format {%Y-%m-%d %H:%M} -gmt 1] UTC, revision $revision, in [expr {$elapsed / 60}] min\
    [expr {$elapsed % 60}] s. Machine: $cpu, $cores cores, Linux $kernel; scratch files in\
    [file dirname $work]. The machine may be shared: compare ratios from one run." ""
lappend report "Each figure is the median of $size(CMP_ROUNDS) timed rounds after a warm-up\
    round ([expr {3 * $size(CMP_ROUNDS)}] rounds for the quick measures: the scan, the range\
    selection, the opens and the one-cell commits), each workload in a process of its own.\
    The installer rows stand against baselines of their own (tclsh8.6, tar xzf), measured in\
    the same process, round by round. The ratio is Tabula \u00f7 SQLite, so lower is\
    better; goals are judged against $modeName(delete), the durable setting that matches\
    Tabula's durable commit. Both engines got the same data from a fixed seed and gave the\
    same results (sums, rows found, sort order, contents after the commits): the run checks\
    that and stops at a mismatch. Goals: $metCount met, $missedCount missed." ""
lappend report "!\[Ratios Tabula \u00f7 SQLite\](report.png)" ""
lappend report "## Times and sizes" ""
lappend report {*}$table ""
lappend report "Sort against the standard library: Tabula [show $tabulaSort s], a\
    \`std::stable_sort\` of the same texts held in a vector (comparing without regard to case,\
    as Tabula orders text) [show $stdSort s]: ratio [showRatio $stdRatio] (goal \u2264 1.5,\
    $stdStatus)." ""
lappend report "The \`tb::\` layer alone, each a ratio within one run: holding\
    [expr {$size(CMP_TCL_ROWS) / 4 * 4}] live cursors \`db.t!i\` [show $cursorMany s], against\
    [expr {$size(CMP_TCL_ROWS) / 4}] [show $cursorFew s]: time per cursor ratio\
    [showRatio $cursorRatio] (goal \u2264 1.5: growth stays linear, $cursorStatus);\
    \`tb::view restrict\` of every seventh key through a stored hash map\
    [show $restrictTime s], against \`\$h select\` of the same keys on the hashed view object\
    [show $hashSelectTime s]: ratio [showRatio $restrictRatio] (goal \u2264 3,\
    $restrictStatus)." ""
lappend report "## Installers" ""
lappend report "Installers made by this build's \`tabula wrap\`, each started as a process of\
    its own (\`posix_spawn\`, output to /dev/null) against a baseline started the same way,\
    interleaved round by round. Start-up: an installer whose \`main.tcl\` is empty, wrapped\
    with the Tcl library bundled (wrap's default) and with \`--host-tcl\`, against\
    \`tclsh8.6\` running an empty script; each figure is one start, averaged over\
    $size(CMP_START_RUNS) starts per round. Install: a documentation-like tree (below)\
    wrapped with a \`main.tcl\` of \`package require installer\` and \`installer::main\
    -product Docs -source app\`, run as \`INSTALLER TARGET --yes --quiet\` into a new\
    folder, against \`tar xzf\` of a .tar.gz of the same tree (made once by \`tar czf\`)\
    into a new folder; both start with the page cache warm and the disk settled (\`sync\`),\
    and both installed trees must equal the source tree (names, types, modes, sizes and\
    contents; the installer's receipt \`install.log\` aside)." ""
lappend report {*}$baselineTable ""
lappend report "## Peak memory" ""
lappend report "Peak resident memory of each workload's process (\`getrusage\` ru_maxrss for\
    the C++ programs, VmHWM for tclsh8.6), which counts the touched pages of memory-mapped\
    files as well as private memory, taken before the run reads its results back for the\
    check that both engines agree (that read is not part of the workload). The goal is at most as much as SQLite (\u2264 1) for the\
    C++ workloads that only read a datafile (the scan, the lookups, the open of the hash\
    view, the range selection, the sort and the opens): everything they read is on the\
    file, which the mapping shows without a copy, so only their results and working sets (a\
    sort's order) are their own. Workloads that write (the bulk adds, the keyed build, the\
    random inserts, the one-cell commits) hold what they change until the commit: at most\
    twice as much (\u2264 2). At the Tcl level, where the interpreter, the package and the\
    script's lists make most of either side's peak, every workload has \u2264 2." ""
lappend report {*}$memoryTable ""
lappend report "## The data" ""
lappend report "- Bulk table: $size(CMP_ROWS) rows of \`k\` (int key 2i+1, so half of the\
    random lookup keys are absent), \`n\` (small int below 100) and \`s\` (4 to 12 random\
    lower-case letters, a dash and i in base 36: unique, and of one letter case, so that\
    Tabula's case-blind order and SQLite's binary order agree)."
lappend report "- Big table: $size(CMP_BIG_ROWS) rows of the same shape with texts of about\
    $size(CMP_BIG_TEXT) letters (under 100 bytes: above that Tabula's format may keep a text\
    of a large column as a separate memo item, another layout), about 100 MB. The row read\
    after an open is the middle one; each one-cell commit changes \`n\` of a random row to\
    another value."
lappend report "- Random inserts: $size(CMP_INSERTS) rows of the bulk table's shape whose\
    keys are distinct and in no order (the row number scrambled by a fixed one-to-one\
    mapping over 31 bits), into a new file."
lappend report "- Tcl level: $size(CMP_TCL_ROWS) rows of the same shape, made in Tcl."
lappend report "- Installed tree: $size(CMP_DOC_FILES) files of text in\
    [expr {max(1, $size(CMP_DOC_FILES) / 15)}] folders nested up to four deep, made from a\
    fixed seed: sizes from 256 bytes to 256 KB, most of a few KB, adding up to\
    [show $size(CMP_DOC_BYTES) bytes]; words of a vocabulary in lines, which deflate as\
    prose does (the .tar.gz is\
    [show [figure installer installer_prepare tarball_size] bytes], the installer\
    [show [figure installer installer_prepare installer_size] bytes] with its runtime);\
    modes 0644, one file in forty 0755, folders 0755; fixed times." ""
lappend report "## Settings" ""
lappend report "Tabula ([file tail $programs(tabula)], Tb4tcl $tb4tclVersion for the Tcl level):"
lappend report "- a datafile per table through \`c4_Storage\`: read-write (mode 1) to write,\
    read-only (mode 0) to read; the engine's defaults, so each \`Commit\` is durable (synced\
    to the disk before it returns);"
lappend report "- the bulk table \`t\[k:I,n:I,s:S\]\`, filled with \`Add\` of a \`c4_Row\`,\
    one \`Commit\`; with the hash view, a stored map \`map\[_H:I,_R:I\]\` in the same\
    datafile, built by \`c4_View::Hash\` over the filled view before the commit; the random\
    inserts: the same structure in a new file, each row added through \`t.Hash(map, 1)\`,\
    one \`Commit\`;"
lappend report "- lookups: \`Find\` through \`t.Hash(map, 1)\`; \"open counted\" times the\
    storage's open, the views and the hash view's construction too, and so does the open of\
    the hash view with its first \`Find\` (the middle row's key); range: \`SelectRange\` on\
    \`n\`; sort: \`SortOn(s)\`, then every row's \`k\` and \`s\` read in order; scan: \`n\`\
    of every row summed in a loop;"
lappend report "- the big table as a plain view \`t\[k:I,n:I,s:S\]\` and as a blocked view\
    \`b\[_B\[k:I,n:I,s:S\]\]\` (\`c4_View::Blocked\`), each in its own datafile;"
lappend report "- Tcl: \`tb::file open\`, \`tb::view layout\`, \`tb::row append\`, \`tb::file\
    commit\`, and the same through a view object (\`set o \[tb::view open db.t\]\`,\
    \`\$o insert end k \$k n \$n s \$s\`); \`tb::select db.t n 42\`; \`tb::loop\` with\
    \`tb::get \$c n s\`; \`tb::rows {n} db.t {incr sum \$n}\`; \`tb::select db.t -sort s\`."
lappend report ""
lappend report "SQLite $sqliteVersion (Debian's libsqlite3, and its Tcl binding $bindingVersion):"
lappend report "- a file database, \`CREATE TABLE t(k INTEGER PRIMARY KEY, n INTEGER, s TEXT)\`,\
    prepared statements, one transaction for the bulk add and the random inserts, defaults\
    otherwise (page size, cache size); read workloads on read-only connections;"
lappend report "- $modeName(delete): \`journal_mode=DELETE\`, \`synchronous=FULL\`, each commit\
    durable; $modeName(wal): \`journal_mode=WAL\`, \`synchronous=NORMAL\`, a commit may be lost\
    by a power cut (not by a crash of the process) but never torn;"
lappend report "- the scan is \`SELECT sum(n) FROM t\`, lookups \`SELECT n FROM t WHERE\
    k = ?\` (the first after an open: the open, the statement and one step), the range\
    \`... WHERE n BETWEEN 10 AND 14\`, the sort \`SELECT k, s FROM t ORDER BY s\`, a one-cell\
    commit \`UPDATE t SET n = ? WHERE k = ?\` in its own transaction;"
lappend report "- Tcl: \`db eval\` (statements cached by the binding), \`db transaction\` for the\
    insert; the loop is \`db eval {SELECT n, s FROM t} {...}\`, the sum \`db eval {SELECT n\
    FROM t} {incr sum \$n}\`."
lappend report ""
lappend report "What the times include: the bulk add runs from opening a new file to closing it\
    (in WAL mode the close moves the log into the database); the open + read times run from\
    the open to the values read (the close is not counted); the cold ones first sync the file\
    and drop it from the page cache (\`posix_fadvise(POSIX_FADV_DONTNEED)\`). Bytes written are\
    the growth of \`wchar\` in /proc/self/io over the change and commit: every byte handed to\
    \`write()\`, journal and log included; \`write_bytes\` counts the page-cache pages dirtied\
    for the disk."

set reportFile [file join $reportDir report.md]
set f [open $reportFile w]
fconfigure $f -encoding utf-8
puts $f [join $report \n]
close $f

if {!$smoke} {
    set data [file join $work ratios.dat]
    set memoryData [file join $work memory.dat]
    foreach {file lines} [list $data $chart $memoryData $memoryChart] {
        set f [open $file w]
        fconfigure $f -encoding utf-8
        foreach line $lines {
            puts $f "\"[lindex $line 0]\" [join [lrange $line 1 end]]"
        }
        close $f
    }
    set png [file join $reportDir report.png]
    if {[catch {exec gnuplot -e "ratios='$data'; memory='$memoryData'; output='$png'" \
            [file join $here report.gp] 2>@ stderr} message]} {
        fail "gnuplot failed: $message"
    }
    # The README shows the latest main table between its two markers.
    set readme [file join $source README.md]
    if {[file exists $readme]} {
        set f [open $readme]
        fconfigure $f -encoding utf-8
        set text [read $f]
        close $f
        set begin "<!-- bench-compare table: begin -->"
        set end "<!-- bench-compare table: end -->"
        set from [string first $begin $text]
        set to [string first $end $text]
        if {$from >= 0 && $to > $from} {
            set text "[string range $text 0 [expr {$from + [string length $begin] - 1}]]\n[join\
                $table \n]\n[string range $text $to end]"
            set f [open $readme w]
            fconfigure $f -encoding utf-8
            puts -nonewline $f $text
            close $f
        }
    }
}

if {$removeWork} {file delete -force $work}
puts "bench-compare: wrote $reportFile[expr {$smoke ? "" : " and report.png"}]\
    (goals: $metCount met, $missedCount missed)"
