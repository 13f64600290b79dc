# The entry point of the installer the cross tests wrap for each machine. It runs inside the
# mounted executable and shows what an installer relies on: its arguments, its own files
# (text and binary), and writing files on the machine.
#   installer OUT_DIR ?ARG ...?
# copies data/bytes.bin and data/notes.txt into OUT_DIR, writes the arguments there as a
# list, and prints one line about each.
set here [file dirname [info script]]
lassign $argv out
set args [lrange $argv 1 end]
file mkdir $out
set f [open [file join $out args.txt] w]
# UTF-8 and LF on every system, so that the arguments can be compared byte for byte.
fconfigure $f -encoding utf-8 -translation lf
puts $f $args
close $f
puts "args: [llength $args] [join $args |]"

set f [open [file join $here data bytes.bin] rb]
set data [read $f]
close $f
binary scan $data cu* values
set sum 0
foreach v $values {incr sum $v}
puts "bytes: [string length $data] sum $sum"
file copy -force [file join $here data bytes.bin] [file join $out bytes.bin]

set f [open [file join $here data notes.txt] r]
fconfigure $f -encoding utf-8
puts "notes: [gets $f]"
close $f
file copy -force [file join $here data notes.txt] [file join $out notes.txt]
puts "machine: $tcl_platform(machine) $tcl_platform(byteOrder)"
