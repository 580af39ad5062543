#!/bin/sh
# The Slurm plugin's dynamic symbols: it defines exactly the global names
# of its version script (what Slurm's loader looks up), and its undefined
# names outside the C library are Slurm's own (spank_*, slurm_*), which the
# loading srun, sbatch or slurmstepd provides.
#
#   spank_exports_test.sh NM PLUGIN VERSION_SCRIPT
set -u
nm=$1
plugin=$2
script=$3
failed=0
want=$(sed -n '/global:/,/local:/p' "$script" | sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\);.*/\1/p' | sort)
have=$("$nm" -D --defined-only "$plugin" | awk '{ print $NF }' | sort)
if [ "$have" != "$want" ]; then
    echo "FAIL: $plugin defines {$(echo "$have" | paste -sd' ' -)}, its version script {$(echo "$want" | paste -sd' ' -)}"
    failed=1
fi
foreign=$("$nm" -D --undefined-only "$plugin" | awk '$1 == "U" { print $2 }' | grep -v '@' | grep -v -e '^spank_' -e '^slurm_')
if [ -n "$foreign" ]; then
    echo "FAIL: $plugin needs symbols neither the C library nor Slurm has: $(echo "$foreign" | paste -sd' ' -)"
    failed=1
fi
[ "$failed" -eq 0 ] && echo "$plugin: exports {$(echo "$have" | paste -sd' ' -)}, needs only the C library and Slurm's spank_*/slurm_*"
exit "$failed"
