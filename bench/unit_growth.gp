# Split time against the number of units, into new files and with -w, beside cp -r.
# Called by run.sh with data, out and term set.
set terminal @term
set output out
set title "Split time by units, fastest of the rounds (lower is better)"
set key top left
set grid
set logscale xy 10
set xlabel "units (400 bytes each; 100 at a million): linear growth is a line of slope 1"
set ylabel "seconds"
set xrange [500:2000000]
plot data using 1:3 with linespoints title "druxchop", \
     data using 1:5 with linespoints title "druxchop -w", \
     data using 1:4 with linespoints title "cp -r"
