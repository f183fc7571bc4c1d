# Grouped bar chart of one image's whole-run medians, drawn by bench/run_bench.sh from a chart
# TSV that bench/interleave.py writes, one row per operation and one bar per column 2..ncol:
# chart-IMAGE.tsv (ppmtool, the copy floor, the whole-image floor and the best file-form command
# of each peer family) or chart-pipe-IMAGE.tsv (ppmtool from a pipe, the pipe floor, ppmtool
# redirected and with named files, and each peer family's pipe).
# Variables (gnuplot -e): data (TSV path), out (PNG path), ttl (title), ncol (columns in the
# TSV), term (pngcairo or png), ymax (top of the y axis: taller bars are cut there and carry
# their value), note (1 when some bar is cut), colours (one colour a column, space-separated).
# A peer family with no figure for an operation (its commands failed there) gets
# "left out" in place of its bar.
if (term eq "pngcairo") {
    set terminal pngcairo size 1400,720 enhanced font "Sans,12"
} else {
    set terminal png size 1400,720 font "DejaVuSans,11"
}
set output out
set datafile separator "\t"
set datafile missing "NaN"
set key autotitle columnheader
set title ttl font ",14" noenhanced
set ylabel "seconds (median)"
if (note) { set xlabel "bars cut at the top carry their value" font ",10" }
set yrange [0:ymax]
set offsets 0.5, 0.5, 0, 0
set grid ytics lc rgb "#d0d0d0"
set style fill solid 1.0 border rgb "#404040"
set key outside right top vertical Left reverse noenhanced samplen 2 spacing 1.3
set xtics nomirror scale 0 font ",13"
set ytics nomirror
set border 3
# Operation r (0, 1, ...) is centred at x = r; its bars share 0.8 of the width between two.
bars = ncol - 1
w = 0.8 / bars
set boxwidth 0.9 * w absolute
x(i) = column(0) + (i - 2 - (bars - 1) / 2.0) * w
cut(i) = column(i) > ymax ? sprintf("%.2f s", column(i)) : ""
gone(i) = valid(i) ? "" : "left out"
plot data using 0:(-1):xtic(1) with points notitle, \
     for [i=2:ncol] data using (x(i)):i with boxes title columnheader(i) lc rgb word(colours, i - 1), \
     for [i=2:ncol] data using (x(i)):(ymax):(cut(i)) with labels rotate by 90 right \
         offset 0,-0.4 font ",10" tc rgb "white" notitle, \
     for [i=2:ncol] data using (x(i)):(0):(gone(i)) with labels rotate by 90 left \
         offset 0.3,0.4 font ",10" tc rgb "#606060" notitle
