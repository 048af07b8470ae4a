# Draws the refinement of PbSO4 from the files vistal wrote into pbso4plot/
# (measured points, model, background and difference, each with its title,
# and the axes with their labels) to pbso4.png. The command file names its
# data files with the folder, so it is drawn from here.
set terminal png size 1400,800
set output 'pbso4.png'
set pointsize 0.35
load 'pbso4plot/achsen.plt'
unset output
