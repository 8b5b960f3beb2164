"""The modules of burstloop-summarize: reading a report (report), its
figures (figures), comparing runs (compare), the text, JSON and per-reply
outputs (text, jsonform, replies), the picture (picture, with its gnuplot
program picture.gp, and draw), and the command line (cli)."""
