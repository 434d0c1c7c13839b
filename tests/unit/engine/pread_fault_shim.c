// Preloaded into the engine by the tests: reads of one file fail past one offset, as on a disk
// with a bad sector. FAULT_PREAD_PATH names the file (as /proc/self/fd shows it), FAULT_PREAD_FROM
// the first byte that cannot be read. A read that starts before it gets the bytes up to it, the
// next one fails with EIO.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*pread_fn)(int, void*, size_t, off_t);

static int is_faulty(int fd, off_t offset, size_t* count) {
    const char* path = getenv("FAULT_PREAD_PATH");
    const char* from = getenv("FAULT_PREAD_FROM");
    if (path == NULL || from == NULL) return 0;
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0) return 0;
    target[n] = '\0';
    if (strcmp(target, path) != 0) return 0;
    long long limit = atoll(from);
    if (offset >= limit) return 1;
    if ((long long)offset + (long long)*count > limit) *count = (size_t)(limit - offset);
    return 0;
}

static ssize_t faulty_pread(const char* name, pread_fn* real, int fd, void* buffer, size_t count, off_t offset) {
    if (*real == NULL) *real = (pread_fn)dlsym(RTLD_NEXT, name);
    if (is_faulty(fd, offset, &count)) {
        errno = EIO;
        return -1;
    }
    return (*real)(fd, buffer, count, offset);
}

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    static pread_fn real = NULL;
    return faulty_pread("pread", &real, fd, buffer, count, offset);
}

ssize_t pread64(int fd, void* buffer, size_t count, off_t offset) {
    static pread_fn real = NULL;
    return faulty_pread("pread64", &real, fd, buffer, count, offset);
}
