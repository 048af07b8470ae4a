#!/bin/sh
# The space-group database against the space-group tables of cctbx
# (check_ordanix.py), as a test of the suite: run where the Debian
# interpreter /usr/bin/python3 imports cctbx (package python3-cctbx, see
# install-deps.sh), else skipped with the reason and status 77, which the
# test's SKIP_RETURN_CODE makes a skip, so that the build and CI need no
# such package.
#   tools/make-data/check-ordanix-test.sh [<ordanix.dat>]
py=/usr/bin/python3
here=$(dirname "$0")
if [ ! -x "$py" ]; then
  echo "skipped: no $py, which check_ordanix.py runs with"
  exit 77
fi
if ! reason=$("$py" -c 'from cctbx import sgtbx' 2>&1); then
  echo "skipped: $py cannot import cctbx (Debian package python3-cctbx):"
  echo "$reason" | tail -1
  exit 77
fi
# -B: no compiled modules written into the tree.
exec "$py" -B "$here/check_ordanix.py" "${1:-$here/../../data/ordanix.dat}"
