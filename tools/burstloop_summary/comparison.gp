# The picture of settings side by side, as burstloop-summarize --plot draws
# it for two or more:
#   gnuplot -c comparison.gp TERMINAL OUTPUT TITLE DATA KEYS
# Above, the gap at each percentile of every setting, one curve over the
# other, on a scale of 1 / (1 - p) that gives 90, 99 and 99.9 % the same
# room; below, their histograms side by side, as shares of their gaps, so
# that settings of more runs than others compare. TITLE and KEYS (the
# settings' names, a line each) reach gnuplot only as string values, never
# read as commands. DATA is a folder of the tool's own: the data and
# values.gp (the numbers worked out for these settings, and tic lists).
set encoding utf8
load ARG4.'/values.gp'
# The i-th line of s.
line(s, i) = (i <= 1) ? (strstrt(s, "\n") ? s[1:strstrt(s, "\n") - 1] : s) : line(s[strstrt(s, "\n") + 1:], i - 1)
set terminal @ARG1 size width,height noenhanced font ',10'
set output ARG2
set multiplot title ARG3
set lmargin at screen 0.08
set rmargin at screen 0.96
set bmargin at screen 0.50
set tmargin at screen 0.90
set logscale x 10
set logscale y
set xrange [1:percent_high * 1.5]
set xtics ('0%%' 1, '50%%' 2, '90%%' 10, '99%%' 100, '99.9%%' 1000, '99.99%%' 10000)
set yrange [gap_low:gap_high]
set ytics @gap_tics
set grid xtics ytics
set xlabel 'percentile (on a scale of 1 / (1 - p))'
set ylabel 'gap (µs)'
set title 'gap at each percentile'
set key inside left top vertical Left reverse opaque box
plot for [i=1:settings] ARG4.'/curve-'.i using 1:2 with fsteps lw 2 dt dash[i] lc rgb colour[i] \
    title line(ARG5, i)
unset logscale
unset grid
set key inside right top vertical Right noreverse nobox
set lmargin at screen 0.08
set rmargin at screen 0.96
set bmargin at screen 0.07
set tmargin at screen 0.40
set xrange [-0.5:bins - 0.5]
set xtics @bin_tics
set logscale y
set yrange [share_low:250]
set ytics @share_tics
set grid ytics
set xlabel 'gap (µs), in bins that double in width'
set ylabel 'share of the gaps'
set title 'histograms, side by side'
set style fill solid 0.7 noborder
plot for [i=1:settings] ARG4.'/share-'.i using 1:2:3 with boxes lc rgb colour[i] title sprintf('%c', 64 + i)
unset multiplot
