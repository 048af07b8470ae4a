#!/usr/bin/env bash
# Snapshots of what the programs write, and their comparison: the safety net
# of a change that must not alter any output by a single byte (a
# re-arrangement of the code, a new compiler, other flags).
#
#   compare-outputs.sh snapshot BIN-DIR OUT-DIR
#     runs a fixed set of program runs (the cases below) with the programs
#     of BIN-DIR on the fixtures of this tree (tests/data, examples/ and a
#     copy of data/ as the installation) and keeps, per case, under
#     OUT-DIR/<case>/:
#       command, status      the command line (relative to the case's work
#                            folder) and its exit status
#       stdout, stderr       what the run printed
#       files/               every file the run wrote or changed in its work
#                            folder (outputs, the control file as written
#                            back), files/install/ those of the
#                            installation folder (the configuration file
#                            written back, probast.out, vistal's plot files)
#       removed              the files the run removed or renamed, if any
#       normalised/          a copy of all of these in which the lines that
#                            change from run to run are masked (below);
#                            files with a zero byte are copied as they are
#     OUT-DIR/cases lists the cases with status and command, OUT-DIR/masked
#     every masked line (case/file:line: rule). OUT-DIR must be new, empty
#     or an earlier snapshot, which is replaced.
#
#   compare-outputs.sh compare DIR-A DIR-B
#     compares the normalised copies of two snapshots byte for byte, lists
#     every case and file that differs with a short diff, and exits with
#     status 1 on any difference (0 when identical, 2 on a usage error).
#
# Every case runs in a work folder and an installation folder of its own
# (a fresh copy of data/), in a scratch folder under the temporary folder
# that is removed at the end; a case that uses what an earlier one wrote
# (the instrument profile lintor made, a GEQ table) waits for it and copies
# it in. JOBS cases run at a time (default 3); a run still going after ten
# minutes is stopped (status 124). A run that fails is kept like any other
# (status, output, files): a failure is an outcome to compare too. Take
# both snapshots of a comparison with the same script, so that the runs and
# fixtures are the same.
#
# What is masked in the normalised copies, and why (the script lists the
# number of lines each rule masked):
#   start-end  the line "Start: <date>; End: <date>" of the list files,
#              the run's wall-clock times
#   scratch    the path of the scratch folder (a new one every time) where
#              a program writes an absolute path, replaced by <scratch>
# (The cases and their helpers are called by name, case_<name>.)
# shellcheck disable=SC2317
set -uo pipefail
export LC_ALL=C

tree=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)
marker=.compare-outputs
programs=(ordanix zelmar lintor quindle probast raze kalvo vistal tamrel)

usage() {
  echo "usage: $0 snapshot BIN-DIR OUT-DIR | compare DIR-A DIR-B" >&2
  exit 2
}

die() {
  echo "$0: $*" >&2
  exit 2
}

# Whether a file is text: it holds no zero byte.
istext() {
  ! LC_ALL=C grep -qaP '\x00' "$1"
}

# ---------------------------------------------------------------------------
# The cases. Each is declared with `add NAME [EARLIER-CASE...]` (the cases
# whose files it uses, declared before it) and is the function case_NAME,
# which gathers its inputs and ends with its one program run:
#   take FILE...           copies files of the tree (paths from its top)
#   reuse CASE FILE...     copies files that an earlier case left in its
#                          work folder (its inputs and what it wrote)
#   put NAME               writes a file from standard input (a here-document)
#   run PROGRAM [ARG...]   the run: in the work folder, KALVO naming the
#                          case's installation folder, standard input empty

casenames=()
declare -A after=()
add() {
  local name=$1 dep
  shift
  [ -z "${after[$name]+x}" ] || die "case $name declared twice"
  for dep in "$@"; do
    [ -n "${after[$dep]+x}" ] || die "case $name uses $dep, which is not declared before it"
  done
  casenames+=("$name")
  after[$name]="$*"
}

# --- the worked example's steps (examples/run.sh), on its control files

add ordanix
case_ordanix() { run ordanix; }

add quindle-table
case_quindle-table() {
  take examples/table.sav examples/instrument.ger
  run quindle table
}

add probast-table quindle-table
case_probast-table() {
  reuse quindle-table instrument.ger instrument.geq
  run probast fromtable LINTOR=instrument zweiTheta==40
}

add probast-file
case_probast-file() {
  take examples/instrument.ger
  run probast fromfile LINTOR=instrument zweiTheta==40
}

add zelmar-reflexion
case_zelmar-reflexion() {
  take examples/beampath.sav
  run zelmar beampath LINTOR=traced
}

add raze-split
case_raze-split() {
  take tests/data/PbSO4_xray.gsa
  run raze split 'VAL[1]=PbSO4_xray.gsa' LAMBDA=CU WMIN==20 WMAX==60
}

add lintor-lab6
case_lintor-lab6() {
  take examples/lab6.sav examples/lab6.par tests/data/LaB6_Jan2018.raw
  run lintor lab6
}

add vistal-scan
case_vistal-scan() {
  take tests/data/LaB6_Jan2018.raw
  run vistal plot 'VAL[1]=LaB6_Jan2018.raw' WMIN==20 WMAX==32
}

add tamrel-pbso4 lintor-lab6
case_tamrel-pbso4() {
  take examples/pbso4.sav examples/pbso4.str tests/data/PbSO4_xray.gsa
  reuse lintor-lab6 lab6.ger
  run tamrel pbso4
}

add vistal-pbso4 tamrel-pbso4
case_vistal-pbso4() {
  take examples/pbso4plot.sav tests/data/PbSO4_xray.gsa
  reuse tamrel-pbso4 pbso4.par lab6.ger
  run vistal pbso4plot
}

# --- more of the profile programs

# A capillary traced at one angle, with the raw ray histogram.
add zelmar-capillary
case_zelmar-capillary() {
  put capillary.sav << 'EOF'
TITEL=capillary
ZELMARRY=CAPILLARY
R=200
FocusH=8
FocusW=0.04
PColl=0.04
SColl=0.04
DetW=0.1
DetH=15
SamplD=0.5
EPSG=0.02
zweiTheta[1]=40
RAW[1]=capillary1.txt
EOF
  run zelmar capillary LINTOR=capillary
}

add quindle-lab6 lintor-lab6
case_quindle-lab6() {
  reuse lintor-lab6 lab6.ger
  run quindle lab6tab LINTOR=lab6 WMIN==22 WMAX==67 WSTEP==0.05
}

add probast-lab6 quindle-lab6
case_probast-lab6() {
  reuse quindle-lab6 lab6.ger lab6.geq
  run probast look LINTOR=lab6 zweiTheta==30.38 Extension=Y
}

# --- single peaks: the model search from an empty start (on one and on four
# threads), then the changes tested again from the peaks of that fit

add kalvo-split raze-split quindle-table
case_kalvo-split() {
  reuse raze-split split.sav PbSO4_xray.gsa
  reuse quindle-table instrument.ger instrument.geq
  run kalvo split LINTOR=instrument
}

add kalvo-split-4threads raze-split quindle-table
case_kalvo-split-4threads() {
  reuse raze-split split.sav PbSO4_xray.gsa
  reuse quindle-table instrument.ger instrument.geq
  run kalvo split LINTOR=instrument NTHREADS=4
}

add kalvo-refit kalvo-split
case_kalvo-refit() {
  reuse kalvo-split split.sav PbSO4_xray.gsa instrument.ger instrument.geq 'split*.par'
  run kalvo split LINTOR=instrument NTHREADS=4
}

add vistal-part kalvo-split
case_vistal-part() {
  reuse kalvo-split split.sav PbSO4_xray.gsa instrument.ger instrument.geq 'split*.par'
  run vistal split SELECT=2 ERRORBARS=Y
}

# The other scan readers: two overlapping ranges of a binary scan, a GSAS
# file with errors.
add vistal-kaolinite
case_vistal-kaolinite() {
  take tests/data/Keokuk_kaolinite.raw
  run vistal kaolinite 'VAL[1]=Keokuk_kaolinite.raw' WMIN==75 WMAX==95
}

add vistal-lamno3
case_vistal-lamno3() {
  take tests/data/LaMnO3_50K_esd.gsa
  run vistal lamno3 'VAL[1]=LaMnO3_50K_esd.gsa' NEUTRONS=0.15403 WMIN==20 WMAX==40
}

# --- tamrel on LaB6 with the profile lintor made: counts and derivatives,
# one and four threads (the same outputs by name, to be compared), the GEQ
# table beside the profile or the profile file alone

lab6refine() {
  take tests/data/LaB6_refine.sav tests/data/LaB6.str tests/data/LaB6_Jan2018.raw
  if [ "$1" = table ]; then
    reuse quindle-lab6 lab6.ger lab6.geq
  else
    reuse lintor-lab6 lab6.ger
  fi
}

add tamrel-lab6-1thread quindle-lab6
case_tamrel-lab6-1thread() {
  lab6refine table
  run tamrel LaB6_refine NTHREADS=1 DIAGRAMM=LaB6 OUTPUT=LaB6
}

add tamrel-lab6-4threads quindle-lab6
case_tamrel-lab6-4threads() {
  lab6refine table
  run tamrel LaB6_refine NTHREADS=4 DIAGRAMM=LaB6 OUTPUT=LaB6
}

add tamrel-ddm-1thread quindle-lab6
case_tamrel-ddm-1thread() {
  lab6refine table
  run tamrel LaB6_refine DDM=Y NTHREADS=1 DIAGRAMM=LaB6 OUTPUT=LaB6
}

add tamrel-ddm-4threads quindle-lab6
case_tamrel-ddm-4threads() {
  lab6refine table
  run tamrel LaB6_refine DDM=Y NTHREADS=4 DIAGRAMM=LaB6 OUTPUT=LaB6
}

add tamrel-lab6-ger lintor-lab6
case_tamrel-lab6-ger() {
  lab6refine file
  run tamrel LaB6_refine DIAGRAMM=LaB6
}

add tamrel-ddm-ger lintor-lab6
case_tamrel-ddm-ger() {
  lab6refine file
  run tamrel LaB6_refine DDM=Y DIAGRAMM=LaB6
}

# A further data set: a second pattern made of the first refinement's
# measured column, fitted from its refined values.
add tamrel-further tamrel-lab6-1thread
case_tamrel-further() {
  lab6refine table
  reuse tamrel-lab6-1thread LaB6.dia
  awk 'NR > 1 { print $1, $2 }' LaB6.dia > lab6again.xy
  rm LaB6.dia
  run tamrel LaB6_refine 'STANDALONEVAL[1]=lab6again.xy' 'LIST[1]=lab6again' \
    'DIAGRAMM[1]=lab6again' LAMBDA=CU
}

# The measuring-time plan of a goal with an accuracy, with the measured
# pattern and from the restraints alone.
add tamrel-plan quindle-lab6
case_tamrel-plan() {
  lab6refine table
  run tamrel LaB6_refine 'GOAL[1]=A+-0.00005' PLAN=lab6plan
}

add tamrel-plan-alone quindle-lab6
case_tamrel-plan-alone() {
  lab6refine table
  run tamrel LaB6_refine 'GOAL[1]=A+-0.00005' PLAN=lab6plan STANDALONEPLAN=Y
}

add tamrel-exports quindle-lab6
case_tamrel-exports() {
  lab6refine table
  run tamrel LaB6_refine 'STRUCOUT[1]=lab6_refined' 'SimpleSTRUCOUT[1]=lab6_simple' \
    'RESOUT[1]=lab6' 'PDBOUT[1]=lab6' 'FCFOUT[1]=lab6'
}

# Anisotropic displacements, exported with their tensors.
add tamrel-aniso quindle-lab6
case_tamrel-aniso() {
  lab6refine table
  put lab6aniso.str << 'EOF'
// LaB6 (Pm-3m) with anisotropic displacements: isotropic on 1a, U22 = U33 on 6f
PHASE=LaB6 SpacegroupNo=221 UNIT=ANGSTROEM RP=2 GEWICHT=SPHAR0
PARAM=A=4.1569
E=La Wyckoff=a TDS=ANISO
E=B Wyckoff=f x=0.1996 TDS=ANISO
EOF
  run tamrel LaB6_refine 'STRUC[1]=lab6aniso' 'RESOUT[1]=lab6aniso' 'PDBOUT[1]=lab6aniso'
}

# The scale as a formula of the reflection's angle with two refined
# parameters of the phase, the zero point held.
add tamrel-formula quindle-lab6
case_tamrel-formula() {
  lab6refine table
  put lab6slit.str << 'EOF'
// LaB6 with the overspill of a fixed divergence slit in the scale
PHASE=LaB6 SpacegroupNo=221 UNIT=ANGSTROEM RP=2
PARAM=A=4.157
PARAM=G0=0.001_0 PARAM=sc=0.4_0.05^1
GEWICHT=G0*min(1,sin(zweiTheta*0.00872664626)/sc)
E=La Wyckoff=a TDS=0.3
E=B Wyckoff=f x=0.1996 TDS=0.4
EOF
  put lab6slit.sav << 'EOF'
VAL[1]=LaB6_Jan2018.raw
LINTOR=lab6
STRUC[1]=lab6slit
WMIN=22
WMAX=67
LIST=lab6slit
DIAGRAMM=lab6slit
EOF
  run tamrel lab6slit
}

# --- tamrel on PbSO4 and the quantitative-analysis sample with the
# laboratory profile of the example and its table

pbso4xray() {
  take tests/data/PbSO4_xray.gsa
  reuse quindle-table instrument.ger instrument.geq
  put pbso4x.sav << 'EOF'
VAL[1]=PbSO4_xray.gsa
LAMBDA=CU
LINTOR=instrument
WMIN=22
WMAX=67
PARAM[1]=EPS1=0
LIST=pbso4
DIAGRAMM=pbso4
EOF
}

# A restraint (a bond length held near a target) and a goal of the phase.
add tamrel-restraints quindle-table
case_tamrel-restraints() {
  pbso4xray
  put pbso4.str << 'EOF'
// PbSO4 (Pnma) with the S-O1 distance held at 1.47 +- 0.01 A
PHASE=PbSO4 SpacegroupNo=62 UNIT=ANGSTROEM RP=3 GEWICHT=SPHAR0 Theory=1
PARAM=A=8.4803 PARAM=B=5.3986 PARAM=C=6.9600 PARAM=B1=0.005_0
PARAM=xS=0.0649 PARAM=zS=0.6835 PARAM=xO1=-0.0930 PARAM=zO1=0.5954
setgitter(vS,xS,0.25,zS) setgitter(vO1,xO1,0.25,zO1)
Straf((distance(vS,vO1)-1.47)/0.01)
GOAL=distance(vS,vO1)
E=Pb Wyckoff=c x=0.1875 z=0.1672 TDS=1.5
E=S Wyckoff=c x=xS z=zS TDS=1
E=O Wyckoff=c x=xO1 z=zO1 TDS=1.5
E=O Wyckoff=c x=0.1937 z=0.5426 TDS=1.5
E=O Wyckoff=d x=0.0809 y=0.0269 z=0.8093 TDS=1.5
EOF
  run tamrel pbso4x 'STRUC[1]=pbso4'
}

# A pair potential between two atoms, the general oxygen's coordinates
# refined under it.
add tamrel-potential quindle-table
case_tamrel-potential() {
  pbso4xray
  put pbso4.str << 'EOF'
// PbSO4 (Pnma): the general oxygen refined beside a pair potential Pb-O
PHASE=PbSO4 SpacegroupNo=62 UNIT=ANGSTROEM RP=3 GEWICHT=SPHAR0 Theory=0.01
A=8.4803 B=5.3986 C=6.9600 PARAM=B1=0.005_0
PARAM=xO3=0.0809 PARAM=yO3=0.0269 PARAM=zO3=0.8093
WW(1,-12,-2/power(2.6,6),-6,(Pb1),(O3))
E=Pb Wyckoff=c x=0.1875 z=0.1672 TDS=1.5
E=S Wyckoff=c x=0.0649 z=0.6835 TDS=1
E=O Wyckoff=c x=-0.0930 z=0.5954 TDS=1.5
E=O Wyckoff=c x=0.1937 z=0.5426 TDS=1.5
E=O Wyckoff=d x=xO3 y=yO3 z=zO3 TDS=1.5
EOF
  run tamrel pbso4x 'STRUC[1]=pbso4'
}

# Free intensities (a Le Bail set), with the minimiser's table of every
# iteration.
add tamrel-lebail quindle-table
case_tamrel-lebail() {
  pbso4xray
  put pbso4.str << 'EOF'
// PbSO4 (Pnma), cell only: the intensities of reflection set 1 are free
PHASE=PbSO4_cell SpacegroupNo=62 UNIT=ANGSTROEM RP=3 LeBail=1
PARAM=A=8.48 PARAM=B=5.40 PARAM=C=6.96 PARAM=B1=0.005_0
EOF
  run tamrel pbso4x 'STRUC[1]=pbso4' PROTOKOLL=Y
}

# A texture of spherical harmonics of order 4 in an orthorhombic group,
# written to its texture file.
add tamrel-texture quindle-table
case_tamrel-texture() {
  pbso4xray
  put pbso4.str << 'EOF'
// PbSO4 (Pnma) with a texture of order 4
PHASE=PbSO4 SpacegroupNo=62 UNIT=ANGSTROEM RP=3 GEWICHT=SPHAR4
PARAM=A=8.4803 PARAM=B=5.3986 PARAM=C=6.9600 PARAM=Biso=1.0 PARAM=B1=0.005_0
E=Pb Wyckoff=c x=0.1875 z=0.1672 TDS=Biso
E=S Wyckoff=c x=0.0649 z=0.6835 TDS=Biso
E=O Wyckoff=c x=-0.0930 z=0.5954 TDS=Biso
E=O Wyckoff=c x=0.1937 z=0.5426 TDS=Biso
E=O Wyckoff=d x=0.0809 y=0.0269 z=0.8093 TDS=Biso
EOF
  run tamrel pbso4x 'STRUC[1]=pbso4' 'PO[1]=pbso4'
}

# Three phases with their scales, goals of each phase (absorption and
# density) and a texture of the main phase, on one and on four threads.
cpd() {
  take tests/data/cpd-1a.prn
  reuse quindle-table instrument.ger instrument.geq
  put corundum.str << 'EOF'
// corundum, Al2O3: R-3c in hexagonal axes, cell and breadth held
PHASE=corundum HermannMauguin=R-3c UNIT=ANGSTROEM RP=3
A=4.7589 C=12.991 B1=0.0002
GOAL=my GOAL=density PARAM=GEWICHT=0.0001_0
E=Al Wyckoff=c z=0.3522 TDS=0.3
E=O Wyckoff=e x=0.3064 TDS=0.3
EOF
  put zincite.str << 'EOF'
// zincite, ZnO: P63mc, Zn and O on 2b (1/3, 2/3, z)
PHASE=zincite SpacegroupNo=186 UNIT=ANGSTROEM RP=3
PARAM=A=3.2498 PARAM=C=5.2066 PARAM=B1=0.001_0
GOAL=my GOAL=density PARAM=GEWICHT=0.0001_0
E=Zn Wyckoff=b z=0 TDS=0.6
E=O Wyckoff=b z=0.382 TDS=0.6
EOF
  put fluorite.str << 'EOF'
// fluorite, CaF2: Fm-3m, Ca on 4a, F on 8c, with a texture of order 4
PHASE=fluorite HermannMauguin=Fm-3m UNIT=ANGSTROEM RP=3 GEWICHT=SPHAR4
PARAM=A=5.4630 PARAM=B1=0.001_0
GOAL=my GOAL=density
E=Ca Wyckoff=a TDS=0.5
E=F Wyckoff=c TDS=0.7
EOF
  put cpd.sav << 'EOF'
VAL[1]=cpd-1a.prn
LAMBDA=CU
POL=0.8
LINTOR=instrument
WMIN=20
WMAX=100
STRUC[1]=corundum
STRUC[2]=zincite
STRUC[3]=fluorite
PARAM[1]=EPS1=0
LIST=cpd
DIAGRAMM=cpd
PO[3]=fluorite
EOF
}

add tamrel-phases-1thread quindle-table
case_tamrel-phases-1thread() {
  cpd
  run tamrel cpd NTHREADS=1
}

add tamrel-phases-4threads quindle-table
case_tamrel-phases-4threads() {
  cpd
  run tamrel cpd NTHREADS=4
}

# Neutrons, a single-component profile given by its width, every atom's
# displacement refined (one of them held at zero by its penalty), on one and
# on four threads.
neutron() {
  take tests/data/PbSO4_neutron.gsa
  put pbso4n.str << 'EOF'
PHASE=PbSO4 SpacegroupNo=62 UNIT=ANGSTROEM RP=3 GEWICHT=SPHAR0
PARAM=A=8.4803 PARAM=B=5.3986 PARAM=C=6.9600 PARAM=B1=0.001_0
E=Pb Wyckoff=c x=0.1875 z=0.1672 PARAM=TDS=1.0
E=S Wyckoff=c x=0.0649 z=0.6835 PARAM=TDS=1.0
E=O Wyckoff=c x=-0.0930 z=0.5954 PARAM=TDS=1.0
E=O Wyckoff=c x=0.1937 z=0.5426 PARAM=TDS=1.0
E=O Wyckoff=d x=0.0809 y=0.0269 z=0.8093 PARAM=TDS=1.0
EOF
  put pbso4n.sav << 'EOF'
NEUTRONS=0.1909
VAL[1]=PbSO4_neutron.gsa
STRUC[1]=pbso4n
LINTOR=0.004
WMIN=16
WMAX=100
PARAM[1]=EPS1=0
LIST=pbso4n
DIAGRAMM=pbso4n
EOF
}

add tamrel-neutron-1thread
case_tamrel-neutron-1thread() {
  neutron
  run tamrel pbso4n NTHREADS=1
}

add tamrel-neutron-4threads
case_tamrel-neutron-4threads() {
  neutron
  run tamrel pbso4n NTHREADS=4
}

# The set-up alone, without a measured pattern: the reflections of a solid
# solution with a refined occupancy and its goal.
add tamrel-setup
case_tamrel-setup() {
  put mgnio.str << 'EOF'
// (Mg,Ni)O, rock salt: Fm-3m, (Mg,Ni) on 4a, O on 4b
PHASE=MgNiO HermannMauguin=Fm-3m UNIT=ANGSTROEM RP=3 GEWICHT=SPHAR0
PARAM=A=4.19 PARAM=B1=0.001_0
PARAM=xNi=0.5_0^1
GOAL=xNi
E=(Mg,Ni(xNi)) Wyckoff=a TDS=0.5
E=O Wyckoff=b TDS=0.6
EOF
  run tamrel mgnio 'STRUC[1]=mgnio' LAMBDA=CU WMIN==10 WMAX==100 LIST=mgnio
}

# ---------------------------------------------------------------------------
# Running one case (inside its own subshell): $casedir the case's folder in
# the snapshot, $work and $install its work and installation folders.

# A case's inputs are set up before its run; a failure there is recorded as
# the case's outcome, with the reason in its stderr.
setupfail() {
  echo "$*" > "$casedir/stderr"
  : > "$casedir/stdout"
  echo "not run" > "$casedir/status"
  exit 0
}

take() {
  local f
  for f in "$@"; do
    cp "$tree/$f" "$work/" 2> /dev/null || setupfail "cannot copy $tree/$f"
  done
}

reuse() {
  local from=$1 f
  shift
  [ -e "$scratch/$from/done" ] || setupfail "reuses case $from, which has not run"
  for f in "$@"; do
    # (A pattern is matched in the earlier case's work folder.)
    # shellcheck disable=SC2086
    cp "$scratch/$from/work/"$f "$work/" 2> /dev/null ||
      setupfail "case $from left no $f"
  done
}

put() {
  cat > "$work/$1" || setupfail "cannot write $1"
}

# Every file of a folder with its content's checksum, one per line
# ("<checksum>  <path>", paths from the folder, sorted).
listing() {
  (cd "$1" && find . -type f -printf '%P\0' | sort -z | xargs -0 -r md5sum)
}

# An old modification time set on every input, so that any file a run
# writes, even with the content it had, is told by its time.
old=200001010000
stamp() {
  find "$1" -type f -exec touch -t "$old" {} +
}

# The files a run wrote into folder $1 (new, changed or with a newer time),
# copied into $2; those it removed are added to $casedir/removed, under
# the prefix $3.
collect() {
  local dir=$1 to=$2 prefix=$3 before=$4 after path
  after=$(listing "$dir")
  {
    # New or changed content.
    comm -13 <(sort <<< "$before") <(sort <<< "$after") | cut -c 35-
    # Written again with the same content: the time tells.
    (cd "$dir" && find . -type f -newermt "2000-01-02" -printf '%P\n')
  } | sort -u | while IFS= read -r path; do
    [ -n "$path" ] || continue
    mkdir -p "$to/$(dirname "$path")"
    cp "$dir/$path" "$to/$path"
  done
  comm -23 <(cut -c 35- <<< "$before" | sort) <(cut -c 35- <<< "$after" | sort) |
    sed '/^$/d; s|^|'"$prefix"'|' >> "$casedir/removed"
}

run() {
  local program=$1 status
  shift
  local arg line=$program
  for arg in "$@"; do
    case "$arg" in
      *[!A-Za-z0-9_=.,+/-]*) line+=" '$arg'" ;;
      *) line+=" $arg" ;;
    esac
  done
  echo "$line" > "$casedir/command"
  stamp "$work"
  stamp "$install"
  local workbefore installbefore
  workbefore=$(listing "$work")
  installbefore=$(listing "$install")
  (cd "$work" && KALVO="$install" timeout 600 "$bindir/$program" "$@" < /dev/null \
    > "$casedir/stdout" 2> "$casedir/stderr")
  status=$?
  echo "$status" > "$casedir/status"
  mkdir -p "$casedir/files"
  : > "$casedir/removed"
  collect "$work" "$casedir/files" "" "$workbefore"
  collect "$install" "$casedir/files/install" "install/" "$installbefore"
  [ -s "$casedir/removed" ] || rm -f "$casedir/removed"
}

# The normalised copy of a case: every text file with the masks applied,
# every masked line listed in $casedir/masked.
normalise() {
  local from=$1 to=$2 name=$3
  mkdir -p "$(dirname "$to")"
  if ! istext "$from"; then
    cp "$from" "$to"
    return
  fi
  awk -v file="$name" -v scratch="$scratch" -v physical="$scratchphysical" '
    function literal(text, from, by,   at, out) {
      out = ""
      while (from != "" && (at = index(text, from)) > 0) {
        out = out substr(text, 1, at - 1) by
        text = substr(text, at + length(from))
      }
      return out text
    }
    {
      line = $0
      if (line ~ /^Start: .*; End: .*$/) {
        line = "Start: <time>; End: <time>"
        print file ":" FNR ": start-end" > "/dev/stderr"
      }
      masked = literal(literal(line, scratch, "<scratch>"), physical, "<scratch>")
      if (masked != line) {
        line = masked
        print file ":" FNR ": scratch" > "/dev/stderr"
      }
      print line
    }
  ' "$from" > "$to" 2>> "$casedir/masked"
}

runcase() {
  local name=$1 start=$SECONDS f
  casedir="$out/$name"
  work="$scratch/$name/work"
  install="$scratch/$name/install"
  mkdir -p "$casedir" "$work" "$install"
  cp -R "$tree/data/." "$install/"
  (cd "$work" && "case_$name")
  : > "$casedir/masked"
  for f in command status stdout stderr removed; do
    [ ! -e "$casedir/$f" ] || normalise "$casedir/$f" "$casedir/normalised/$f" "$name/$f"
  done
  if [ -d "$casedir/files" ]; then
    (cd "$casedir/files" && find . -type f -printf '%P\n' | sort) | while IFS= read -r f; do
      normalise "$casedir/files/$f" "$casedir/normalised/files/$f" "$name/files/$f"
    done
  fi
  echo $((SECONDS - start)) > "$scratch/$name/seconds"
  touch "$scratch/$name/done"
}

snapshot() {
  [ $# -eq 2 ] || usage
  bindir=$(cd "$1" 2> /dev/null && pwd -P) || die "no folder $1"
  out=$(realpath -m "$2")
  local p
  for p in "${programs[@]}"; do
    [ -x "$bindir/$p" ] || die "$bindir/$p is not built"
  done
  if [ -e "$out" ] && [ ! -e "$out/$marker" ] && [ -n "$(ls -A "$out" 2> /dev/null)" ]; then
    die "$out exists and is not a snapshot: name another folder"
  fi
  rm -rf "$out"
  mkdir -p "$out" || die "cannot make $out"
  touch "$out/$marker"
  local jobs=${JOBS:-3}
  [[ $jobs =~ ^[1-9][0-9]*$ ]] || die "JOBS=$jobs: the number of runs at a time must be a positive whole number"
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/compare-outputs.XXXXXX") || die "no scratch folder"
  scratchphysical=$(cd "$scratch" && pwd -P)
  trap 'rm -rf "$scratch"' EXIT
  unset KALVO

  local start=$SECONDS running=0 name dep ready i
  local pending=("${casenames[@]}")
  echo "Snapshot of ${#casenames[@]} runs with $bindir, $jobs at a time"
  while [ ${#pending[@]} -gt 0 ] || [ $running -gt 0 ]; do
    for i in "${!pending[@]}"; do
      [ $running -lt "$jobs" ] || break
      name=${pending[$i]}
      ready=1
      for dep in ${after[$name]}; do
        [ -e "$scratch/$dep/done" ] || ready=0
      done
      [ $ready -eq 1 ] || continue
      runcase "$name" &
      running=$((running + 1))
      unset 'pending[i]'
    done
    if [ $running -gt 0 ]; then
      wait -n
      running=$((running - 1))
    fi
  done
  wait

  local failed=0 status
  : > "$out/masked"
  for name in "${casenames[@]}"; do
    status=$(cat "$out/$name/status" 2> /dev/null || echo "?")
    [ "$status" = 0 ] || failed=$((failed + 1))
    printf '%-24s status %-7s %s\n' "$name" "$status" "$(cat "$out/$name/command" 2> /dev/null)" >> "$out/cases"
    printf '%-24s status %-7s %3s s  %s\n' "$name" "$status" \
      "$(cat "$scratch/$name/seconds" 2> /dev/null)" "$(cat "$out/$name/command" 2> /dev/null)"
    cat "$out/$name/masked" >> "$out/masked"
    rm -f "$out/$name/masked"
  done
  echo "Masked in the normalised copies (every line in $out/masked):"
  echo "  start-end: $(grep -c ': start-end$' "$out/masked") lines \"Start: <date>; End: <date>\" (the run's times)"
  echo "  scratch:   $(grep -c ': scratch$' "$out/masked") lines with the scratch folder's path"
  echo "${#casenames[@]} runs in $((SECONDS - start)) s, $failed of them not ending with status 0; the snapshot is in $out"
}

# ---------------------------------------------------------------------------
# Comparing two snapshots.

# A short account of how two files differ: the first lines of a unified
# diff of text, the sizes and the first differing byte of binary files.
showdiff() {
  local a=$1 b=$2
  if istext "$a" && istext "$b"; then
    diff -U 1 "$a" "$b" | sed -n '3,22p' | sed 's/^/      /'
    local lines
    lines=$(diff -U 1 "$a" "$b" | wc -l)
    [ "$lines" -le 22 ] || echo "      ... ($((lines - 2)) diff lines in all)"
  else
    local at sizes
    at=$(cmp -- "$a" "$b" 2>&1 | head -n 1)
    sizes="$(wc -c < "$a") and $(wc -c < "$b") bytes"
    case "$at" in
      *EOF*) echo "      binary, $sizes: the shorter is the start of the longer" ;;
      *) echo "      binary, $sizes: first difference at byte $(sed -n 's/.* differ: [a-z]* \([0-9]*\),.*/\1/p' <<< "$at")" ;;
    esac
  fi
}

compare() {
  [ $# -eq 2 ] || usage
  local a=$1 b=$2 d
  for d in "$a" "$b"; do
    [ -e "$d/$marker" ] || die "$d is not a snapshot of $0"
  done
  local names name differ=0 cases=0 files=0 line f
  names=$( (cd "$a" && ls -d -- */) 2> /dev/null; (cd "$b" && ls -d -- */) 2> /dev/null)
  names=$(tr -d / <<< "$names" | sort -u)
  for name in $names; do
    cases=$((cases + 1))
    if [ ! -d "$a/$name/normalised" ]; then
      echo "case $name: only in $b"
      differ=$((differ + 1))
      continue
    fi
    if [ ! -d "$b/$name/normalised" ]; then
      echo "case $name: only in $a"
      differ=$((differ + 1))
      continue
    fi
    files=$((files + $(find "$a/$name/normalised" -type f | wc -l)))
    local report
    report=$(diff -rq "$a/$name/normalised" "$b/$name/normalised" 2>&1)
    [ -n "$report" ] || continue
    differ=$((differ + 1))
    echo "case $name ($(cat "$a/$name/command" 2> /dev/null)):"
    while IFS= read -r line; do
      case "$line" in
        "Only in $a/$name/normalised"*)
          f=${line#"Only in $a/$name/normalised"}
          f=${f#/}
          echo "  only in $a: ${f/: //}"
          ;;
        "Only in $b/$name/normalised"*)
          f=${line#"Only in $b/$name/normalised"}
          f=${f#/}
          echo "  only in $b: ${f/: //}"
          ;;
        Files\ *)
          f=${line#"Files $a/$name/normalised/"}
          f=${f%% and *}
          echo "  $f differs:"
          showdiff "$a/$name/normalised/$f" "$b/$name/normalised/$f"
          ;;
        *) echo "  $line" ;;
      esac
    done <<< "$report"
  done
  if [ $differ -gt 0 ]; then
    echo "$differ of $cases cases differ"
    exit 1
  fi
  echo "identical: $cases cases, $files files"
}

main() {
  case "${1:-}" in
    snapshot)
      shift
      snapshot "$@"
      ;;
    compare)
      shift
      compare "$@"
      ;;
    *) usage ;;
  esac
}

# (Ended on the line that starts the work, so that an edit of this file
# while it runs does not reach the running shell.)
main "$@"
exit
