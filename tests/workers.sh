# shellcheck shell=sh
# The worker report, its writer for the shell and its judge (sourced).
# Every pool the tests run, and every test that looks at where a real
# program's workers or threads are, reports a line of named fields per
# worker, in the one form that tests/worker_report.h writes down:
#
#   worker=3 asked=3 result=ok cpu=14 mask=14
#   worker=0 asked=0 tid=4711 result=ok
#   worker=3 asked=3 result=failed error=Invalid argument
#
# (worker: its number; asked: the CPU it pinned itself to; tid: its thread,
# where the test reads the rest from /proc; result: ok or failed; cpu: where
# it ran then, if known; mask: its affinity afterwards in the kernel's list
# notation, "none" for a worker that never ran; error: the rest of the
# line). The judge says where the rule, as probe --rule (the model) says,
# puts each; the caller defines probe(), which runs the built probe with
# its arguments.
#
#   worker_report WORKER ASKED ok|failed [tid=T] [cpu=C] [mask=LIST] [error=MESSAGE]
#                                prints the line, its fields in the report's
#                                order whatever the order given; an empty
#                                mask (a thread that has gone) is "none"
#   check_workers CPUS REPORT    prints a FAIL line for each worker that is
#                                not where the rule puts it (or whose pin
#                                failed); false if one is not, or if no
#                                worker reported
#   check_workers_without CPUS REPORT [COUNT]
#                                prints where each worker is; false unless
#                                some worker is not where the rule puts it
#                                or fewer than COUNT reported (without
#                                COUNT, if none reported): without the
#                                library or supervisor the test would show
#                                nothing otherwise

# An awk function, the one reader of pin_workers' report (scripts/demo.sh
# uses it too): the value of the named field of a report line ("worker=3
# asked=3 result=ok cpu=14 mask=14"); error, the message, is the rest of its
# line. field(name) reads the current line, line_field(line, name) another.
# shellcheck disable=SC2016 # awk's own $0
workers_field='
function line_field(line, name,    f, n, i) {
    if (name == "error") { i = index(line, " error="); return i ? substr(line, i + 7) : "" }
    n = split(line, f, " ")
    for (i = 1; i <= n; i++) if (index(f[i], name "=") == 1) return substr(f[i], length(name) + 2)
    return ""
}
function field(name) { return line_field($0, name) }'

worker_report() {
    if [ $# -lt 3 ] || { [ "$3" != ok ] && [ "$3" != failed ]; }; then
        echo "worker_report: WORKER ASKED ok|failed [FIELD=VALUE...], not: $*" >&2
        return 2
    fi
    report_line="worker=$1 asked=$2" report_result=$3 report_tid="" report_cpu="" report_mask="" report_error=""
    shift 3
    for report_field in "$@"; do
        case "$report_field" in
        tid=*) report_tid=" $report_field" ;;
        cpu=*) report_cpu=" $report_field" ;;
        mask=) report_mask=" mask=none" ;;
        mask=*) report_mask=" $report_field" ;;
        error=*) report_error=" $report_field" ;;
        *)
            echo "worker_report: '$report_field' is not a field of the report" >&2
            return 2
            ;;
        esac
    done
    if [ "$report_result" = ok ]; then
        printf '%s\n' "$report_line$report_tid result=ok$report_cpu$report_mask"
    else
        printf '%s\n' "$report_line$report_tid result=failed$report_mask${report_error:- error=no message}"
    fi
}

check_workers() {
    workers_asked=$(awk "$workers_field"' /^worker=/ { print field("asked") }' "$2")
    # shellcheck disable=SC2086 # one request per worker, each a number
    workers_want=$(probe --rule "$1" $workers_asked) || { echo "FAIL: probe --rule $1 $workers_asked"; return 1; }
    printf '%s\n' "$workers_want" | awk "$workers_field"'
        FNR == NR { want[FNR] = $0; next }
        !/^worker=/ { next }
        { n++; where = field("cpu"); mask = field("mask") }
        field("result") != "ok" { print "FAIL: worker " field("worker") " asked CPU " field("asked") ": " field("error"); bad = 1; next }
        (where != "" && where != want[n]) || mask != want[n] {
            print "FAIL: worker " field("worker") " asked CPU " field("asked") ": " (where != "" ? "on CPU " where " " : "") "with affinity {" mask "}, the rule gives {" want[n] "}"
            bad = 1
        }
        END { if (n == 0) { print "FAIL: no worker reported"; bad = 1 } exit bad }' - "$2"
}

check_workers_without() {
    workers_asked=$(awk "$workers_field"' /^worker=/ { print field("asked") }' "$2")
    # shellcheck disable=SC2086 # one request per worker, each a number
    workers_want=$(probe --rule "$1" $workers_asked) || { echo "FAIL: probe --rule $1 $workers_asked"; return 1; }
    workers_whole=$(probe --rule "$1" "$1")
    printf '%s\n' "$workers_want" | awk -v whole="$workers_whole" -v count="${3:-0}" "$workers_field"'
        FNR == NR { want[FNR] = $0; next }
        !/^worker=/ { next }
        {
            n++; mask = field("mask")
            if (field("result") != "ok") how = "the pin failed" (field("error") != "" ? ": " field("error") : "")
            else if (mask == "none") how = "the pin failed, and it never ran"
            else if (mask == whole) how = "the pin failed"
            else if (mask == want[n]) how = "where the rule puts it"
            else how = "not where the rule puts it ({" want[n] "})"
            print "  worker " field("worker") " asked CPU " field("asked") ": affinity {" mask "}, " how
            if (field("result") != "ok" || mask != want[n]) differ = 1
        }
        END {
            if (n < count) { print "  " n + 0 " of " count " workers reported"; differ = 1 }
            else if (n == 0) { print "  no worker reported"; exit 1 }
            exit !differ
        }' - "$2"
}
