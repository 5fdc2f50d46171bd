// The decoding process's confinement over setrlimit, prctl and libseccomp.
// A system call outside the list fails with EPERM rather than killing the
// process, so a library that probes for something (a file, the CPU count)
// falls back instead of dying. The filter is compiled once, by the fork
// server, and each decoding process installs the ready program.
#include "decoding/sandbox.h"

#include <algorithm>
#include <ctime>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <vector>

namespace {
std::vector<sock_filter> prepared;  // the compiled filter, once prepare_decode_sandbox has run

bool compile_filter(std::vector<sock_filter> &program, std::string &reason) {
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (!filter) {
        reason = "the system-call filter cannot be made";
        return false;
    }
    static const int ALLOWED[] = {
        // reading the input, answering, ending
        SCMP_SYS(read), SCMP_SYS(pread64), SCMP_SYS(write), SCMP_SYS(pwrite64), SCMP_SYS(writev), SCMP_SYS(lseek),
        SCMP_SYS(fstat), SCMP_SYS(newfstatat), SCMP_SYS(close), SCMP_SYS(recvmsg), SCMP_SYS(sendmsg), SCMP_SYS(sendto),
        SCMP_SYS(recvfrom), SCMP_SYS(ftruncate), SCMP_SYS(fallocate), SCMP_SYS(exit), SCMP_SYS(exit_group),
        // memory
        SCMP_SYS(brk), SCMP_SYS(mmap), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(mprotect), SCMP_SYS(madvise),
        // what the C library needs around the threads some decoders start
        SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(sched_yield),
        SCMP_SYS(sched_getaffinity), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(rt_sigaction),
        SCMP_SYS(sigaltstack), SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getrandom), SCMP_SYS(clock_gettime),
        SCMP_SYS(nanosleep), SCMP_SYS(clock_nanosleep), SCMP_SYS(sysinfo), SCMP_SYS(membarrier),
        // whether a file may be read, which opens nothing: cairo asks it of a
        // font file it already holds open (SVG text) before it draws at a new size
        SCMP_SYS(access), SCMP_SYS(faccessat), SCMP_SYS(faccessat2),
    };
    bool ok = true;
    for (int call : ALLOWED) ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;
    // Limits may be read (the C library and some decoders ask for the stack's),
    // only the process's own and never set: no other process's, no new one.
    ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 2, SCMP_A0(SCMP_CMP_EQ, 0, 0),
                                SCMP_A2(SCMP_CMP_EQ, 0, 0)) == 0;
    // Threads, but no new process: clone only with CLONE_THREAD; clone3, whose
    // flags a filter cannot see, says it does not exist, and the C library
    // falls back to clone.
    ok = ok && seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                                SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD)) == 0;
    ok = ok && seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
    // The program as the kernel takes it, through a memfd.
    int out = ok ? memfd_create("seccomp-filter", MFD_CLOEXEC) : -1;
    ok = out >= 0 && seccomp_export_bpf(filter, out) == 0;
    seccomp_release(filter);
    off_t length = ok ? lseek(out, 0, SEEK_END) : 0;
    ok = ok && length > 0 && length % sizeof(sock_filter) == 0;
    if (ok) {
        program.resize(static_cast<size_t>(length) / sizeof(sock_filter));
        ok = pread(out, program.data(), static_cast<size_t>(length), 0) == length;
    }
    if (out >= 0) close(out);
    if (!ok) reason = "the system-call filter cannot be made";
    return ok;
}
}  // namespace

bool prepare_decode_sandbox(std::string &reason) { return compile_filter(prepared, reason); }

bool enter_decode_sandbox(s64 address_space_bytes, s32 cpu_seconds, std::string &reason) {
    rlimit memory = {static_cast<rlim_t>(address_space_bytes), static_cast<rlim_t>(address_space_bytes)};
    // A second past the soft limit: SIGXCPU there says "too long" (at a hard
    // limit equal to it the kernel would send SIGKILL), and the filter below
    // lets no limit be set, so the second cannot be claimed.
    rlimit cpu = {static_cast<rlim_t>(cpu_seconds), static_cast<rlim_t>(cpu_seconds) + 1};
#ifndef VIEWER_SANITIZED
    // A sanitizer's shadow memory is terabytes of address space: no limit then.
    setrlimit(RLIMIT_AS, &memory);
#else
    (void)memory;
#endif
    setrlimit(RLIMIT_CPU, &cpu);  // for the whole process
    // No other limit can be raised again: every hard limit is its soft one.
    for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
        if (resource == RLIMIT_CPU) continue;
        rlimit limit;
        if (getrlimit(static_cast<__rlimit_resource>(resource), &limit) != 0 || limit.rlim_max == limit.rlim_cur)
            continue;
        limit.rlim_max = limit.rlim_cur;
        if (setrlimit(static_cast<__rlimit_resource>(resource), &limit) != 0) {
            reason = std::strerror(errno);
            return false;
        }
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        reason = std::strerror(errno);
        return false;
    }
    std::vector<sock_filter> compiled;
    const std::vector<sock_filter> *program = &prepared;
    if (prepared.empty()) {
        if (!compile_filter(compiled, reason)) return false;
        program = &compiled;
    }
    sock_fprog filter = {static_cast<unsigned short>(program->size()), const_cast<sock_filter *>(program->data())};
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) != 0) {
        reason = "the system-call filter cannot be installed";
        return false;
    }
    return true;
}
