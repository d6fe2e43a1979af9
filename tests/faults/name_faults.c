/* Failures of chosen system calls on chosen files, for the fault tests.
 *
 * Preloaded into a child process.  Each wrapped call asks libfiu whether the
 * failure point "name/<call>/<last component of the file's name>" is enabled
 * (a point may end with "*" to match names by their beginning); when it is,
 * the call does nothing and fails with the errno given as the point's
 * failinfo.  So `mkdir` can answer EEXIST without making anything, as a
 * shared file system sometimes does.  The calls that take a descriptor find
 * its name through /proc/self/fd.  One point lets the call through first:
 * "name/lost-create/<name>" fails an open that created the file, after it
 * did (a file server that made the file and restarted before it answered).
 * Points are switched by libfiu's control calls (fiu_enable / fiu_disable)
 * in the child itself, or, to fail a call a given number of times in a row,
 * by name_faults_fail_times() below.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#define FIU_ENABLE 1 /* fiu.h makes its calls do nothing without it */
#include <fiu.h>
#include <fiu-control.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

static __thread int inside; /* a wrapped call made by libfiu itself passes through */

/* Calls made before this library has initialised libfiu (by a sanitizer's
 * runtime loaded ahead of it, say) pass through: libfiu must not be asked
 * before.  Calls that pass go straight to the kernel: looking the C
 * library's functions up (dlsym) could itself allocate and read before a
 * sanitizer's runtime is ready. */
static int ready;

__attribute__((constructor)) static void start(void) { ready = fiu_init(0) == 0; }

/* Should `call` on `path` fail?  Sets errno when it should. */
static int failing(const char *call, const char *path) {
    if (!ready || inside || !path) return 0;
    char name[PATH_MAX];
    size_t n = strnlen(path, sizeof name - 1);
    memcpy(name, path, n);
    name[n] = 0;
    while (n > 1 && name[n - 1] == '/') name[--n] = 0; /* "dir/" names dir */
    const char *last = strrchr(name, '/');
    last = last ? last + 1 : name;
    char point[PATH_MAX + 32];
    snprintf(point, sizeof point, "name/%s/%s", call, last);
    inside = 1;
    const int fail = fiu_fail(point);
    const int err = fail ? (int)(intptr_t)fiu_failinfo() : 0;
    inside = 0;
    if (!fail) return 0;
    errno = err;
    return 1;
}

static int failing_fd(const char *call, int fd) {
    if (!ready || inside) return 0;
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    inside = 1;
    const ssize_t n = readlink(link, target, sizeof target - 1);
    inside = 0;
    if (n <= 0) return 0;
    target[n] = 0;
    return failing(call, target);
}


static mode_t mode_of(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

/* The outcome of an open as the caller sees it: a create made, whose answer
 * is lost when "name/lost-create/<name>" is enabled. */
static int answer(const char *path, int flags, int fd) {
    if (fd < 0 || !(flags & O_CREAT) || !failing("lost-create", path)) return fd;
    const int err = errno;
    syscall(SYS_close, fd);
    errno = err;
    return -1;
}

int open(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    if (failing("open", path)) return -1;
    return answer(path, flags, (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

int open64(const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    if (failing("open", path)) return -1;
    return answer(path, flags, (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

int openat(int dir, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    if (failing("open", path)) return -1;
    return answer(path, flags, (int)syscall(SYS_openat, dir, path, flags, mode));
}

int openat64(int dir, const char *path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    if (failing("open", path)) return -1;
    return answer(path, flags, (int)syscall(SYS_openat, dir, path, flags, mode));
}

int mkdir(const char *path, mode_t mode) {
    if (failing("mkdir", path)) return -1;
    return (int)syscall(SYS_mkdirat, AT_FDCWD, path, mode);
}

int mkdirat(int dir, const char *path, mode_t mode) {
    if (failing("mkdir", path)) return -1;
    return (int)syscall(SYS_mkdirat, dir, path, mode);
}

int chmod(const char *path, mode_t mode) {
    if (failing("chmod", path)) return -1;
    return (int)syscall(SYS_fchmodat, AT_FDCWD, path, mode);
}

int rename(const char *from, const char *to) {
    if (failing("rename", from)) return -1;
    return (int)syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to);
}

int unlink(const char *path) {
    if (failing("unlink", path)) return -1;
    return (int)syscall(SYS_unlinkat, AT_FDCWD, path, 0);
}

ssize_t read(int fd, void *buf, size_t count) {
    if (failing_fd("read", fd)) return -1;
    return syscall(SYS_read, fd, buf, count);
}

/* Taking a lock without waiting ("relock": a writer asks whether the lock it
 * holds is still held) fails as a lock the file server forgot would.  An
 * unlock ("unlock") fails after it is done: nothing is left locked. */
int flock(int fd, int operation) {
    /* A lock that would wait ("blocking-lock") fails: a caller that must
     * not wait there (a blocked lock on NFS is not woken) is caught. */
    if (!(operation & (LOCK_NB | LOCK_UN)) && failing_fd("blocking-lock", fd)) return -1;
    if ((operation & LOCK_NB) && failing_fd("relock", fd)) return -1;
    if ((operation & LOCK_UN) && failing_fd("unlock", fd)) {
        const int err = errno;
        syscall(SYS_flock, fd, operation);
        errno = err;
        return -1;
    }
    return (int)syscall(SYS_flock, fd, operation);
}

/* The file system of a file "nfs" names looks like NFS (its f_type); the
 * call itself is made. */
int fstatfs(int fd, struct statfs *buf) {
    const int done = (int)syscall(SYS_fstatfs, fd, buf);
    const int err = errno;
    if (done == 0 && failing_fd("nfs", fd)) buf->f_type = 0x6969;
    errno = err;
    return done;
}

int fstatfs64(int fd, struct statfs64 *buf) { return fstatfs(fd, (struct statfs *)buf); }

/* A write through a descriptor, and its sync, as a lock the file server
 * dropped answers them: EIO from the NFS client. */
ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset) {
    if (failing_fd("pwrite", fd)) return -1;
    return syscall(SYS_pwrite64, fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off_t offset) { return pwrite(fd, buf, count, offset); }

int fsync(int fd) {
    if (failing_fd("fsync", fd)) return -1;
    return (int)syscall(SYS_fsync, fd);
}

/* A close fails after the descriptor is closed, as a close that reports a
 * file server's error does. */
int close(int fd) {
    const int fail = failing_fd("close", fd);
    const int err = errno;
    const int done = (int)syscall(SYS_close, fd);
    if (!fail) return done;
    errno = err;
    return -1;
}

/* The registry is read with pread: the same failure point as read. */
ssize_t pread(int fd, void *buf, size_t count, off_t offset) {
    if (failing_fd("read", fd)) return -1;
    return syscall(SYS_pread64, fd, buf, count, offset);
}

ssize_t pread64(int fd, void *buf, size_t count, off_t offset) { return pread(fd, buf, count, offset); }

/* A point that fails its next `times` calls, then lets them through. */
static struct {
    char name[PATH_MAX + 32];
    int left;
} counted[8];

static int count_down(const char *name, int *failnum, void **failinfo, unsigned int *flags) {
    (void)failnum;
    (void)failinfo;
    (void)flags;
    for (size_t i = 0; i < sizeof counted / sizeof counted[0]; i++) {
        if (strcmp(counted[i].name, name) != 0) continue;
        if (counted[i].left <= 0) return 0;
        counted[i].left--;
        return 1;
    }
    return 0;
}

int name_faults_fail_times(const char *point, int err, int times) {
    for (size_t i = 0; i < sizeof counted / sizeof counted[0]; i++) {
        if (counted[i].name[0] && strcmp(counted[i].name, point) != 0) continue;
        snprintf(counted[i].name, sizeof counted[i].name, "%s", point);
        counted[i].left = times;
        return fiu_enable_external(point, 1, (void *)(intptr_t)err, 0, count_down);
    }
    return -1;
}
