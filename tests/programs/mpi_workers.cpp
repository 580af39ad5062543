// An MPI program whose rank r pins itself to CPU r, as MPI codes that bind
// ranks by hand do, then takes part in a collective: the ranks' sum, which
// rank 0 prints. Each rank reports its pin in pin_workers' format:
//
//   worker=R asked=R result=ok cpu=C mask=C,...
//   worker=R asked=R result=failed error=MESSAGE
//   allreduce=SUM ranks=N                          (rank 0, after the sum)

#include <mpi.h>
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string cpu_list(const cpu_set_t &mask) {
    std::string out;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(static_cast<std::size_t>(cpu), &mask)) {
            out += (out.empty() ? "" : ",") + std::to_string(cpu);
        }
    }
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    MPI_Init(&argc, &argv);
    int rank = 0;
    int ranks = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &ranks);
    cpu_set_t mask;
    CPU_ZERO(&mask);
    CPU_SET(static_cast<std::size_t>(rank), &mask);
    if (sched_setaffinity(0, sizeof mask, &mask) != 0) {
        std::printf("worker=%d asked=%d result=failed error=%s\n", rank, rank, std::strerror(errno));
    } else {
        sched_getaffinity(0, sizeof mask, &mask);
        std::printf("worker=%d asked=%d result=ok cpu=%d mask=%s\n", rank, rank, sched_getcpu(),
                    cpu_list(mask).c_str());
    }
    std::fflush(stdout);
    int sum = 0;
    MPI_Allreduce(&rank, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    if (rank == 0) {
        std::printf("allreduce=%d ranks=%d\n", sum, ranks);
    }
    MPI_Finalize();
    return 0;
}
