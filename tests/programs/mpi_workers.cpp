// An MPI program whose rank r pins itself to CPU r, as MPI codes that bind
// ranks by hand do, then takes part in a collective: the ranks' sum, which
// rank 0 prints. Each rank reports its pin in pin_workers' format (the
// worker report, tests/worker_report.h):
//
//   worker=R asked=R result=ok cpu=C mask=LIST
//   worker=R asked=R result=failed error=MESSAGE
//   allreduce=SUM ranks=N                          (rank 0, after the sum)

#include <mpi.h>
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "../worker_report.h"

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int ranks = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);
    cpu_set_t mask;
    CPU_ZERO(&mask);
    CPU_SET(static_cast<std::size_t>(rank), &mask);
    const int error = sched_setaffinity(0, sizeof mask, &mask) == 0 ? 0 : errno;
    const std::string now = error == 0 ? worker_report_mask() : "";
    const worker_report report{rank,
                               rank,
                               WORKER_REPORT_UNKNOWN,
                               error,
                               error == 0 ? sched_getcpu() : -1,
                               error == 0 ? now.c_str() : nullptr};
    worker_report_print(&report);
    int sum = 0;
    MPI_Allreduce(&rank, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    if (rank == 0) {
        std::printf("allreduce=%d ranks=%d\n", sum, ranks);
    }
    MPI_Finalize();
    return 0;
}
