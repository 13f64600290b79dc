# The chart of bench/report.md: each ratio Tabula / SQLite as a bar from 1 (equal) up or down,
# on a log scale, against SQLite in both journal modes, with the goal as a dot where there is
# one; the installer rows are drawn against their own baseline (tclsh8.6, tar xzf). Called by
# compare.tcl as
#   gnuplot -e "ratios='R'; memory='M'; output='O'" report.gp
# R and M hold one line per measure: "label" ratio-vs-DELETE/FULL ratio-vs-WAL/NORMAL goal
# ratio-vs-own-baseline, NaN where a ratio does not apply.
set terminal pngcairo size 1500,1150 font "DejaVu Sans,10"
set output output
set encoding utf8
set datafile missing "NaN"
set logscale y
set format y "%g"
set grid ytics mytics lc rgb "#dddddd"
set xtics rotate by 35 right scale 0 font ",9" nomirror
set ytics nomirror
set key top left opaque
set style fill solid 0.9 border -1
set ylabel "Tabula ÷ SQLite (lower is better)"
set offsets 0.6, 0.6, 0, 0
set bmargin 9

# A bar from 1 to r, half a slot wide, left (shift -1) or right (shift 0) of the slot's middle.
low(r) = r < 1 ? r : 1
high(r) = r < 1 ? 1 : r

set multiplot layout 2,1 title "Tabula against SQLite: ratios, median of the rounds" font ",13"
set title "Times, file sizes, bytes written and installers"
plot ratios using 0:(1):xtic(1) with points ps 0 notitle, \
     '' using ($0-0.2):(1):($0-0.4):($0):(low($2)):(high($2)) with boxxyerror \
        lc rgb "#2f5fb3" title "vs SQLite (DELETE, FULL)", \
     '' using ($0+0.2):(1):($0):($0+0.4):(low($3)):(high($3)) with boxxyerror \
        lc rgb "#9fb8e0" title "vs SQLite (WAL, NORMAL)", \
     '' using ($0):(1):($0-0.3):($0+0.3):(low($5)):(high($5)) with boxxyerror \
        lc rgb "#3a9a4a" title "vs its own baseline (tclsh8.6, tar xzf)", \
     '' using 0:4 with points pt 9 ps 1.6 lc rgb "#d02f1f" title "goal (at most)", \
     1 with lines lc rgb "black" lw 1.5 notitle

set title "Peak memory of each workload's process"
plot memory using 0:(1):xtic(1) with points ps 0 notitle, \
     '' using ($0-0.2):(1):($0-0.4):($0):(low($2)):(high($2)) with boxxyerror \
        lc rgb "#2f5fb3" title "vs SQLite (DELETE, FULL)", \
     '' using ($0+0.2):(1):($0):($0+0.4):(low($3)):(high($3)) with boxxyerror \
        lc rgb "#9fb8e0" title "vs SQLite (WAL, NORMAL)", \
     '' using 0:4 with points pt 9 ps 1.6 lc rgb "#d02f1f" title "goal (at most)", \
     1 with lines lc rgb "black" lw 1.5 notitle
unset multiplot
