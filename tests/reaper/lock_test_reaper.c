/*
 * lock-test-reaper NAME PROGRAM [ARGUMENT...]: runs one test so that nothing it starts outlives it.
 *
 * The test gets a folder of its own as TMPDIR, removed when it ends. Two processes watch it, both subreapers,
 * so whatever the test orphans (a daemon, a server whose parent crashed) comes to them rather than to init:
 *
 *   ctest -> watcher -> keeper -> test
 *
 * The watcher is what ctest starts and signals. The keeper runs the test and, when it ends, kills and reaps
 * every descendant left and removes the folder. It learns of the watcher's death through PR_SET_PDEATHSIG,
 * so a SIGKILL to the watcher still cleans up; the test dies with the keeper the same way. At a time-out
 * ctest itself kills the whole tree, which the subreapers keep every orphan in; a janitor outside the tree,
 * waiting for the watcher to end, then removes the folder. The test runs in a process group of its own; SIGTERM, SIGINT and SIGHUP pass
 * down to it. The exit status is the test's; a test killed by a signal has the watcher die of the same
 * signal, so ctest reports it as such.
 *
 * Runs on the build machine whatever the tests' target, and has no dependency beyond the C library.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

/* The keeper's sign that the watcher has died: it is not one that ctest or a user would pass down. */
#define WATCHER_GONE SIGUSR1

static sigset_t handled;

static void complain(const char *what, const char *detail)
{
    fprintf(stderr, "lock-test-reaper: %s%s%s: %s\n", what, detail ? " " : "", detail ? detail : "", strerror(errno));
}

/* Removes a tree without following links; folders a test left without write or search permission are
 * opened up first. */
static void removeTree(int parent, const char *name)
{
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        fchmod(fd, 0700);
        DIR *dir = fdopendir(fd);
        if (dir) {
            const struct dirent *entry;
            while ((entry = readdir(dir)) != NULL) {
                if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
                    continue;
                if (unlinkat(fd, entry->d_name, 0) != 0)
                    removeTree(fd, entry->d_name);
            }
            closedir(dir);
        } else {
            close(fd);
        }
    }
    unlinkat(parent, name, AT_REMOVEDIR);
}

/* SIGKILL to every child of this process. */
static void killChildren(void)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d/children", (int)getpid());
    FILE *list = fopen(path, "re");
    if (list) {
        int pid;
        while (fscanf(list, "%d", &pid) == 1)
            kill(pid, SIGKILL);
        fclose(list);
        return;
    }
    /* A kernel without CONFIG_PROC_CHILDREN: each process's parent from its stat line. */
    DIR *proc = opendir("/proc");
    if (!proc)
        return;
    const struct dirent *entry;
    while ((entry = readdir(proc)) != NULL) {
        char *end;
        const long pid = strtol(entry->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        char stat[512];
        snprintf(path, sizeof path, "/proc/%ld/stat", pid);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        const ssize_t length = read(fd, stat, sizeof stat - 1);
        close(fd);
        if (length <= 0)
            continue;
        stat[length] = '\0';
        /* "pid (command) state ppid ...": the command may hold spaces and parentheses. */
        const char *paren = strrchr(stat, ')');
        char state;
        int parent;
        if (paren && sscanf(paren + 1, " %c %d", &state, &parent) == 2 && parent == getpid())
            kill((pid_t)pid, SIGKILL);
    }
    closedir(proc);
}

/* Kills and reaps the descendants left, until none is: the orphans of each killed child come here in turn.
 * Reaping a killed child happens after its own children came here, so the next scan sees them. */
static void reapAll(void)
{
    for (;;) {
        killChildren();
        if (waitpid(-1, NULL, 0) < 0 && errno == ECHILD)
            return;
    }
}

/* Passes the handled signals down to the child and returns its wait status once it ends; reaps any orphan
 * that ends on the way. goneSignal, when not 0, means that this process's parent died: the child is killed. */
static int supervise(pid_t child, int goneSignal)
{
    for (;;) {
        siginfo_t info;
        const int number = sigwaitinfo(&handled, &info);
        if (number < 0)
            continue;
        if (number == SIGCHLD) {
            int status;
            pid_t pid;
            while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
                if (pid == child)
                    return status;
            if (pid < 0 && errno == ECHILD)
                return 1 << 8;
        } else if (number == goneSignal) {
            kill(child, SIGKILL);
        } else if (number != WATCHER_GONE) {
            kill(child, number);
        }
    }
}

/* Ends this process as the wait status says the child ended. */
static void exitAs(int status)
{
    if (WIFEXITED(status))
        exit(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int number = WTERMSIG(status);
        /* The test wrote its core file, if any; this process adds none. */
        const struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = SIG_DFL;
        sigaction(number, &action, NULL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, number);
        sigprocmask(SIG_UNBLOCK, &set, NULL);
        raise(number);
        exit(128 + number);
    }
    exit(1);
}

/* Starts the janitor: a process outside the watcher's tree that removes the folder once the watcher has
 * ended, however it ended (the end of file on the pipe). Returns the pipe's end to keep open, or -1. */
static int startJanitor(const char *folder)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    const pid_t first = fork();
    if (first == 0) {
        close(ends[1]);
        /* The second fork leaves it an orphan of whatever is above ctest. It has no terminal to hear, and
         * holds none of the test's output open, for which ctest waits. */
        if (fork() == 0) {
            setsid();
            const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
            for (int fd = 0; fd <= 2 && null >= 0; ++fd)
                dup2(null, fd);
            char byte;
            while (read(ends[0], &byte, 1) < 0 && errno == EINTR) {
            }
            removeTree(AT_FDCWD, folder);
        }
        _exit(0);
    }
    close(ends[0]);
    if (first < 0) {
        close(ends[1]);
        return -1;
    }
    /* Until it ends its child is not yet an orphan, and would come to this process once it is a subreaper. */
    waitpid(first, NULL, 0);
    return ends[1];
}

/* The keeper: starts the test, waits for it, and clears up after it. */
static void keep(pid_t watcher, const char *folder, char **command, const sigset_t *original, int janitor)
{
    /* Only the watcher holds the janitor's pipe open. */
    if (janitor >= 0)
        close(janitor);
    prctl(PR_SET_PDEATHSIG, WATCHER_GONE);
    if (getppid() != watcher) {
        removeTree(AT_FDCWD, folder);
        _exit(1);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t keeper = getpid();
    const pid_t test = fork();
    if (test < 0) {
        complain("cannot start", command[0]);
        removeTree(AT_FDCWD, folder);
        _exit(1);
    }
    if (test == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != keeper)
            _exit(1);
        /* A group of its own: a kill(0, ...) in the test, as kill(pid) of a pid gone to 0 does, reaches the
         * test's own processes, not ctest and the tests beside it. */
        setpgid(0, 0);
        sigprocmask(SIG_SETMASK, original, NULL);
        execvp(command[0], command);
        complain("cannot run", command[0]);
        _exit(127);
    }
    const int status = supervise(test, WATCHER_GONE);
    reapAll();
    removeTree(AT_FDCWD, folder);
    exitAs(status);
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: lock-test-reaper NAME PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    const char *root = getenv("TMPDIR");
    if (!root || root[0] != '/')
        root = "/tmp";
    /* Short: the tests put Unix sockets in it, whose paths hold at most 107 bytes. */
    char folder[4096];
    snprintf(folder, sizeof folder, "%s/lock-%.40s.XXXXXX", root, argv[1]);
    if (!mkdtemp(folder)) {
        complain("cannot make a folder in", root);
        return 1;
    }
    setenv("TMPDIR", folder, 1);

    sigemptyset(&handled);
    sigaddset(&handled, SIGCHLD);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGHUP);
    sigaddset(&handled, WATCHER_GONE);
    sigset_t original;
    sigprocmask(SIG_BLOCK, &handled, &original);
    /* Before this process becomes a subreaper, which would take the janitor in. */
    const int janitor = startJanitor(folder);
    if (janitor < 0)
        complain("cannot start the janitor for", folder);
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    const pid_t watcher = getpid();
    const pid_t keeper = fork();
    if (keeper < 0) {
        complain("cannot fork", NULL);
        removeTree(AT_FDCWD, folder);
        return 1;
    }
    if (keeper == 0)
        keep(watcher, folder, argv + 2, &original, janitor);
    /* The keeper cleans up; this catches what is left should it be killed itself. */
    const int status = supervise(keeper, 0);
    reapAll();
    removeTree(AT_FDCWD, folder);
    exitAs(status);
    return 1;
}
