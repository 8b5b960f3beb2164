# The picture of one run, as burstloop-summarize --plot draws it:
#   gnuplot -c picture.gp TERMINAL OUTPUT TITLE DATA
# Above, the gap of every reply over the run, the median and the 99th
# percentile as lines, the marked replies labelled over the graph; below,
# the histogram of the gaps and the gap at each percentile, on a scale of
# 1 / (1 - p) that gives 90, 99 and 99.9 % the same room, as the tail needs.
# TITLE reaches gnuplot only as a string value, never read as a command.
# DATA is a folder of the tool's own: the data, values.gp (the numbers
# worked out for this run, and tic lists of numbers) and labels.gp (the
# marked replies' labels: host counters, gaps and this tool's words).
set encoding utf8
load ARG4.'/values.gp'
set terminal @ARG1 size width,height noenhanced font ',10'
set output ARG2
set multiplot title ARG3
set lmargin at screen left
set rmargin at screen edge
set bmargin at screen top_low
set tmargin at screen graph_top
set logscale y
set xrange [xlow:xhigh]
set yrange [ylow:yhigh]
set ytics @gap_tics
set xlabel 'reply (host counter)'
set ylabel 'gap (µs)'
set key outside right top vertical Left reverse
# A label hides the leader lines of the labels above it that pass behind it.
set style textbox opaque noborder margins 1,0.5
load ARG4.'/labels.gp'
# The levels over the trace, each on a white band of its own, so that
# neither hides in a trace as dense as the run is long; then the marks
# there are, each on a white halo of its own, so that a mark on a line of
# another colour stays plain (gnuplot draws an iteration over none once).
levels = "ARG4.'/levels' index 0 using 1:2 with lines lw 5 lc rgb '#ffffff' notitle, " . \
         "ARG4.'/levels' index 0 using 1:2 with lines dt 1 lw 2 lc rgb '#117733' title sprintf('median %d µs', median), " . \
         "ARG4.'/levels' index 1 using 1:2 with lines lw 5 lc rgb '#ffffff' notitle, " . \
         "ARG4.'/levels' index 1 using 1:2 with lines dt 2 lw 2 lc rgb '#222222' title sprintf('p99 %d µs', p99)"
if (marks > 0) {
  plot ARG4.'/gaps' using 1:2 with lines lw 1 lc rgb '#88aacc' title 'gap', @levels, \
       for [i=1:marks] ARG4.'/'.mark_file[i] using 1:2 with points pt mark_point[i] ps 2.1 lc rgb '#ffffff' \
           notitle, \
       for [i=1:marks] ARG4.'/'.mark_file[i] using 1:2 with points pt mark_point[i] ps 1.4 lc rgb mark_colour[i] \
           title mark_words[i]
} else {
  plot ARG4.'/gaps' using 1:2 with lines lw 1 lc rgb '#88aacc' title 'gap', @levels
}
unset label
unset arrow
unset logscale
unset key
set ytics autofreq
# The histogram of the text: bin k from 2^k to 2^(k+1), the bin of 0 drawn
# apart from the bin of 1.
set lmargin at screen left
set rmargin at screen 0.46
set bmargin at screen 0.07
set tmargin at screen 0.34
set logscale x 10
set logscale y
set xrange [bin_low:bin_high]
set xtics @bin_tics
set yrange [0.7:most_high]
set ytics @count_tics
set xlabel 'gap (µs)'
set ylabel 'replies'
set title 'gaps, first reply left out'
set style fill solid 0.6
# Counts side by side where the bars are too narrow for them.
if (crowded) {
  plot ARG4.'/bins' using 1:2:3 with boxes lc rgb '#4477aa' notitle, \
       ARG4.'/bins' using 1:2:2 with labels rotate by 90 left offset 0,0.5 notitle
} else {
  plot ARG4.'/bins' using 1:2:3 with boxes lc rgb '#4477aa' notitle, \
       ARG4.'/bins' using 1:2:2 with labels offset 0,0.7 notitle
}
unset logscale
set lmargin at screen 0.56
set rmargin at screen 0.96
set logscale x 10
set logscale y
set xrange [1:percent_high * 1.5]
# 1 / (1 - p), and p; a tic label is a format.
set xtics ('0%%' 1, '50%%' 2, '90%%' 10, '99%%' 100, '99.9%%' 1000)
set yrange [tail_low:tail_high]
set ytics @tail_tics
set grid xtics ytics
set xlabel 'percentile (on a scale of 1 / (1 - p))'
set ylabel 'gap (µs)'
set title 'gap at each percentile'
set key inside left top vertical Left reverse
plot ARG4.'/percentiles' using 1:2 with fsteps lw 1.5 lc rgb '#4477aa' notitle, \
     ARG4.'/tail' index 0 using 1:2 with points pt 7 ps 1.2 lc rgb '#222222' title sprintf('p99 %d µs', p99), \
     ARG4.'/tail' index 1 using 1:2 with points pt 9 ps 1.4 lc rgb '#cc3311' title sprintf('p99.9 %d µs', p99_9), \
     ARG4.'/tail' index 2 using 1:2 with points pt 11 ps 1.4 lc rgb '#000000' title sprintf('max %d µs', gap_max)
unset multiplot
