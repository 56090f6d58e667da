# Split time against the source's size and against the number of units.
# Called by run.sh with data, out and term set.
set terminal @term
set output out
set multiplot layout 1,2 title "Split time, medians (lower is better)"
# The key stands in a band above the highest point, kept free for it on every panel.
set key top left
set offsets graph 0, 0, 0.3, 0
set grid
set ylabel "seconds"
set yrange [0:*]
set xlabel "source size, MiB (998 units): linear growth is a straight line"
set xrange [0:*]
plot data using 2:(strcol(1) eq "bytes" ? $4 : 1/0) with linespoints title "druxchop", \
     data using 2:(strcol(1) eq "bytes" ? $5 : 1/0) with linespoints title "cp", \
     data using 2:(strcol(1) eq "bytes" ? $6 : 1/0) with linespoints title "csplit"
set xlabel "units, same source size (256 MiB): flat is the target"
set xrange [5:2000]
set logscale x 10
plot data using 3:(strcol(1) eq "units" ? $4 : 1/0) with linespoints title "druxchop", \
     data using 3:(strcol(1) eq "units" ? $5 : 1/0) with linespoints title "cp", \
     data using 3:(strcol(1) eq "units" ? $6 : 1/0) with linespoints title "csplit"
unset multiplot
