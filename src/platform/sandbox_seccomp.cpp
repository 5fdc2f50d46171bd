// The decoding process's confinement over setrlimit, prctl and libseccomp.
// A system call outside the list fails with EPERM rather than killing the
// process, so a library that probes for something (a file, the CPU count)
// falls back instead of dying.
#include "sandbox.h"

#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

bool enter_decode_sandbox(s64 address_space_bytes, s32 cpu_seconds, std::string &reason) {
    rlimit memory = {static_cast<rlim_t>(address_space_bytes), static_cast<rlim_t>(address_space_bytes)};
    rlimit cpu = {static_cast<rlim_t>(cpu_seconds), static_cast<rlim_t>(cpu_seconds) + 1};
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's shadow memory is terabytes of address space: no limit then.
    setrlimit(RLIMIT_AS, &memory);
#else
    (void)memory;
#endif
    setrlimit(RLIMIT_CPU, &cpu);  // SIGXCPU at the soft limit, SIGKILL a second later
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (!filter) {
        reason = "the system-call filter cannot be made";
        return false;
    }
    static const int ALLOWED[] = {
        // reading the input, answering, ending
        SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(write), SCMP_SYS(writev), SCMP_SYS(lseek), SCMP_SYS(fstat),
        SCMP_SYS(newfstatat), SCMP_SYS(close), SCMP_SYS(recvmsg), SCMP_SYS(sendmsg), SCMP_SYS(sendto),
        SCMP_SYS(recvfrom), SCMP_SYS(ftruncate), SCMP_SYS(exit), SCMP_SYS(exit_group),
        // memory
        SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect), SCMP_SYS(madvise),
        // threads some decoders start, and what the C library needs around them
        SCMP_SYS(clone), SCMP_SYS(clone3), SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq),
        SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn),
        SCMP_SYS(rt_sigaction), SCMP_SYS(sigaltstack), SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getrandom), SCMP_SYS(clock_gettime), SCMP_SYS(nanosleep),
        SCMP_SYS(clock_nanosleep), SCMP_SYS(prlimit64), SCMP_SYS(sysinfo), SCMP_SYS(membarrier),
    };
    bool ok = true;
    for (int call : ALLOWED) ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;
    ok = ok && seccomp_load(filter) == 0;
    seccomp_release(filter);
    if (!ok) reason = "the system-call filter cannot be installed";
    return ok;
}
