# Split time against the number of writer threads, beside the kill-safe floor of as many
# threads, each case as a fraction of its floor of one thread. Called by run.sh with data,
# out and term set; the row of 0 threads holds the cp -r times, the others druxchop's time
# and the floor's for each case.
set terminal @term
set output out
set title "Split time by threads, druxchop (solid) and the kill-safe floor (dashed)"
set key top right
set grid
set xlabel "threads (-j; the floor's threads)"
set ylabel "time / the floor's time with one thread"
set logscale x 2
set yrange [0:1.4]
one(col) = real(system(sprintf("awk '$1 == 1 { print $%d }' %s", col, data)))
most = real(system(sprintf("awk '$1 > m { m = $1 } END { print m }' %s", data)))
set xrange [0.8:most * 1.25]
set xtics (1, 2, 4, 8, most)
f1 = one(3)
f2 = one(5)
f3 = one(7)
f4 = one(9)
pos(x) = x > 0 ? x : 1/0
plot data using (pos($1)):($2 / f1) with linespoints lc 1 dt 1 title "100,000 x 400 B, tmpfs", \
     data using (pos($1)):($3 / f1) with linespoints lc 1 dt 2 notitle, \
     data using (pos($1)):($4 / f2) with linespoints lc 2 dt 1 title "998 x 256 KiB, tmpfs", \
     data using (pos($1)):($5 / f2) with linespoints lc 2 dt 2 notitle, \
     data using (pos($1)):($6 / f3) with linespoints lc 3 dt 1 title "100,000 x 400 B, ext4", \
     data using (pos($1)):($7 / f3) with linespoints lc 3 dt 2 notitle, \
     data using (pos($1)):($8 / f4) with linespoints lc 4 dt 1 title "998 x 256 KiB, ext4", \
     data using (pos($1)):($9 / f4) with linespoints lc 4 dt 2 notitle
