// Preloaded into the engine by the tests: the process is killed in the middle of a write to an
// output file, as a closed app or a cancel kills it. KILL_WRITE_SUFFIX names the files (by the end
// of their name as /proc/self/fd shows it, with or without a ".part" after it; a file without a
// name counts when it is below KILL_WRITE_UNDER) or KILL_WRITE_PREFIX the start of their path,
// KILL_WRITE_AT the write to them that is cut: half of its bytes are written, then the process
// gets SIGKILL. KILL_REMOVE_PREFIX kills it instead as it is about to remove a file whose path
// begins so.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);

static atomic_long writes;

static int ends_with(const char* text, const char* end) {
    size_t a = strlen(text), b = strlen(end);
    return a >= b && strcmp(text + a - b, end) == 0;
}

// Whether this write is the one to cut.
static int is_the_one(int fd) {
    const char* suffix = getenv("KILL_WRITE_SUFFIX");
    const char* prefix = getenv("KILL_WRITE_PREFIX");
    const char* at = getenv("KILL_WRITE_AT");
    if ((suffix == NULL && prefix == NULL) || at == NULL) return 0;
    char link[64], target[4096], hidden[256];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0) return 0;
    target[n] = '\0';
    int chosen = prefix != NULL && strncmp(target, prefix, strlen(prefix)) == 0;
    if (suffix != NULL) {
        snprintf(hidden, sizeof hidden, "%s.part", suffix);
        const char* under = getenv("KILL_WRITE_UNDER");
        const int unnamed = under != NULL && strncmp(target, under, strlen(under)) == 0 && ends_with(target, " (deleted)");
        chosen = chosen || ends_with(target, suffix) || ends_with(target, hidden) || unnamed;
    }
    if (!chosen) return 0;
    return atomic_fetch_add(&writes, 1) + 1 == atol(at);
}

ssize_t write(int fd, const void* data, size_t count) {
    static write_fn real = NULL;
    if (real == NULL) real = (write_fn)dlsym(RTLD_NEXT, "write");
    if (count > 1 && is_the_one(fd)) {
        real(fd, data, count / 2);
        raise(SIGKILL);
    }
    return real(fd, data, count);
}

ssize_t pwrite(int fd, const void* data, size_t count, off_t offset) {
    static pwrite_fn real = NULL;
    if (real == NULL) real = (pwrite_fn)dlsym(RTLD_NEXT, "pwrite");
    if (count > 1 && is_the_one(fd)) {
        real(fd, data, count / 2, offset);
        raise(SIGKILL);
    }
    return real(fd, data, count, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t count, off_t offset) { return pwrite(fd, data, count, offset); }

int remove(const char* path) {
    typedef int (*remove_fn)(const char*);
    static remove_fn real = NULL;
    if (real == NULL) real = (remove_fn)dlsym(RTLD_NEXT, "remove");
    const char* prefix = getenv("KILL_REMOVE_PREFIX");
    if (prefix != NULL && strncmp(path, prefix, strlen(prefix)) == 0) raise(SIGKILL);
    return real(path);
}
