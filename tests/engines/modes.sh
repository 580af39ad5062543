# shellcheck shell=sh
# An engine script's modes, sourced right after its own list (modes=, the
# words engines.modes checks against tests/cmake/engines.cmake) and before
# anything else it sources, so that --modes prints the list and exits with
# no side effect. Then, where the script sets usage (its arguments after
# --MODE), the first argument must be --MODE for one of the modes: mode is
# that word, and anything else exits 2 with the script's usage. A script
# that chooses its mode another way leaves usage unset.
# shellcheck disable=SC2154 # modes and usage are set by the script
[ "${1-}" != --modes ] || {
    echo "$modes"
    exit 0
}
if [ -n "${usage-}" ]; then
    mode=${1-}
    mode=${mode#--}
    modes_found=no
    for modes_word in $modes; do
        [ "$modes_word" != "$mode" ] || modes_found=yes
    done
    [ "$modes_found" = yes ] || {
        echo "usage: $0 --MODE $usage, MODE one of: $modes" >&2
        exit 2
    }
fi
