// affinity-supervisor as the init of a pid namespace: see init.cpp.
#pragma once

namespace supervisor {

// Runs become(program) in a child of this process, which stays the pid
// namespace's init until that child has ended: it reaps, passes signals on
// to the child, and returns the child's status for this process to exit
// with. become starts the supervisor and becomes the program; it returns
// only if that failed, with the status to exit with.
int stand_in_for_init(int (*become)(char **program), char **program);

}  // namespace supervisor
