# Split time against the number of writer threads, with cp -r of the same unit files as a
# line. Called by run.sh with data, out and term set; the rows of 0 threads hold cp -r.
set terminal @term
set output out
set title "Split time by writers, fastest of the rounds (lower is better)"
set key top right
set grid
set xlabel "writer threads (-j)"
set ylabel "seconds"
set xrange [0.5:8.5]
set yrange [0:*]
set xtics (1, 2, 3, 4, 6, 8)
cp(col) = system(sprintf("awk '$1 == 0 { print $%d }' %s", col, data)) + 0
plot data using ($1 > 0 ? $1 : 1/0):2 with linespoints lc 1 title "100,000 units of 400 B, tmpfs", \
     cp(2) with lines lc 1 dt 2 title "cp -r of them", \
     data using ($1 > 0 ? $1 : 1/0):3 with linespoints lc 2 title "1,000 units of 64 KiB, tmpfs", \
     cp(3) with lines lc 2 dt 2 title "cp -r of them", \
     data using ($1 > 0 ? $1 : 1/0):4 with linespoints lc 3 title "100,000 units of 400 B, ext4", \
     cp(4) with lines lc 3 dt 2 title "cp -r of them"
