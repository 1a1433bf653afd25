// Preloaded into the test programs (and the programs they start) when they run
// under qemu user-mode emulation. Qt starts child processes with
// clone(CLONE_PIDFD) once waitid(P_PIDFD) answers as a pidfd-aware kernel does;
// qemu 7.2 hands that waitid to the host kernel but refuses CLONE_PIDFD, so
// every QProcess start would fail with EINVAL. Answering the probe as a kernel
// before 5.4 would makes Qt take its plain fork() path, which qemu runs.
#include <atomic>
#include <cerrno>
#include <cstdarg>

#include <dlfcn.h>
#include <sys/syscall.h>

namespace {

constexpr long kIdTypePidfd = 3; // P_PIDFD, newer than some C libraries' headers

using syscall_fn = long (*)(long, ...);

// No function-local static: its guard waits through syscall(SYS_futex) when two
// threads meet it, which would come back here and recurse until the stack ends.
std::atomic<syscall_fn> next{nullptr};

syscall_fn nextSyscall()
{
    syscall_fn found = next.load(std::memory_order_acquire);
    if (!found) {
        found = reinterpret_cast<syscall_fn>(dlsym(RTLD_NEXT, "syscall"));
        next.store(found, std::memory_order_release);
    }
    return found;
}

// Resolved while the program is still one thread.
__attribute__((constructor)) void resolveAtLoad() { nextSyscall(); }

} // namespace

// The C library's variadic syscall(); every argument of a Linux system call
// fits a long, and aarch64 passes variadic longs in the same registers.
extern "C" __attribute__((visibility("default"))) long syscall(long number, ...)
{
    long arguments[6];
    va_list list;
    va_start(list, number);
    for (long &argument : arguments)
        argument = va_arg(list, long);
    va_end(list);

    if (number == SYS_waitid && arguments[0] == kIdTypePidfd) {
        errno = EINVAL;
        return -1;
    }
    return nextSyscall()(number, arguments[0], arguments[1], arguments[2], arguments[3], arguments[4], arguments[5]);
}
