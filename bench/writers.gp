# Split time against the number of writer threads, each case as a fraction of cp -r of the
# same unit files. Called by run.sh with data, out and term set; the row of 0 threads holds
# the cp -r times.
set terminal @term
set output out
set title "Split time by writers, against cp -r of the same files (lower is better)"
set key top right
set grid
set xlabel "writer threads (-j)"
set ylabel "time / time of cp -r"
set xrange [0.5:8.5]
set yrange [0:1.75]
set xtics (1, 2, 3, 4, 6, 8)
cp(col) = real(system(sprintf("awk '$1 == 0 { print $%d }' %s", col, data)))
small = cp(2)
large = cp(3)
disk = cp(4)
plot data using ($1 > 0 ? $1 : 1/0):($2 / small) with linespoints title "100,000 units of 400 B, tmpfs", \
     data using ($1 > 0 ? $1 : 1/0):($3 / large) with linespoints title "1,000 units of 64 KiB, tmpfs", \
     data using ($1 > 0 ? $1 : 1/0):($4 / disk) with linespoints title "100,000 units of 400 B, ext4", \
     1 with lines lc rgb "black" dt 2 title "cp -r of the same files"
