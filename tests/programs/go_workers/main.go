// The worker pool of raw_workers.cpp in Go: each worker goroutine locks
// itself to its thread and pins that thread with the system call itself, as
// the Go runtime and golang.org/x/sys/unix do; no C library is involved, so
// no preloaded object sees the call. Built with CGO_ENABLED=0 (statically
// linked).
//
//	go_workers N HOLD     (the same lines as raw_workers: the worker
//	                       report, whose one written form is
//	                       tests/worker_report.h)
package main

import (
	"fmt"
	"os"
	"runtime"
	"strconv"
	"sync"
	"syscall"
	"time"
	"unsafe"
)

var output sync.Mutex

func waitFor(path string) {
	for {
		if _, err := os.Stat(path); err == nil {
			return
		}
		time.Sleep(10 * time.Millisecond)
	}
}

func share(limit uint64) uint64 {
	var sum uint64
	for k := uint64(0); k < limit; k++ {
		sum += k * k
	}
	return sum
}

func work(i uint, hold string) bool {
	// The thread stays this goroutine's until it returns, and then ends
	// with it, so its pin affects no other goroutine.
	runtime.LockOSThread()
	mask := uint64(1) << i
	_, _, errno := syscall.RawSyscall(syscall.SYS_SCHED_SETAFFINITY, 0, unsafe.Sizeof(mask),
		uintptr(unsafe.Pointer(&mask)))
	output.Lock()
	if errno == 0 {
		fmt.Printf("worker=%d asked=%d tid=%d result=ok\n", i, i, syscall.Gettid())
	} else {
		fmt.Printf("worker=%d asked=%d tid=%d result=failed error=%s\n", i, i, syscall.Gettid(), errno.Error())
	}
	output.Unlock()
	waitFor(hold)
	limit := uint64(1000000 + i)
	return share(limit) == (limit-1)*limit*(2*limit-1)/6
}

func main() {
	workers := 0
	if len(os.Args) == 3 {
		workers, _ = strconv.Atoi(os.Args[1])
	}
	if workers <= 0 || workers > 64 {
		fmt.Fprintf(os.Stderr, "usage: %s WORKERS(1-64) HOLD\n", os.Args[0])
		os.Exit(2)
	}
	right := make([]bool, workers)
	var pool sync.WaitGroup
	for i := 0; i < workers; i++ {
		pool.Add(1)
		go func(i int) {
			defer pool.Done()
			right[i] = work(uint(i), os.Args[2])
		}(i)
	}
	pool.Wait()
	for i, ok := range right {
		if !ok {
			fmt.Printf("worker %d computed a wrong sum\n", i)
			os.Exit(1)
		}
	}
	fmt.Printf("done %d workers\n", workers)
}
