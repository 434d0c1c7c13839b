// A plain split of an mbox into one file per message, for the benchmark's floor: a message
// starts at a line that begins with "From " after a blank line (or at the start of the file).
// usage: split_mbox <mbox> <folder>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static void put(const char* dir, long n, const char* data, size_t size) {
    char name[4096];
    snprintf(name, sizeof name, "%s/%06ld.eml", dir, n);
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) { perror(name); exit(1); }
    while (size > 0) {
        ssize_t done = write(fd, data, size);
        if (done < 0) { perror(name); exit(1); }
        data += done;
        size -= (size_t)done;
    }
    close(fd);
}

int main(int argc, char** argv) {
    if (argc != 3) { fprintf(stderr, "usage: %s <mbox> <folder>\n", argv[0]); return 2; }
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) { perror(argv[1]); return 1; }
    mkdir(argv[2], 0755);
    if (st.st_size == 0) return 0;
    const char* text = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (text == MAP_FAILED) { perror("mmap"); return 1; }
    madvise((void*)text, (size_t)st.st_size, MADV_SEQUENTIAL);
    const char* end = text + st.st_size;
    const char* start = NULL;  // the current message, past its From line
    long n = 0;
    for (const char* line = text; line < end;) {
        const char* next = memchr(line, '\n', (size_t)(end - line));
        next = next ? next + 1 : end;
        int separator = end - line >= 5 && memcmp(line, "From ", 5) == 0 && (line == text || (line - text >= 2 && line[-2] == '\n'));
        if (separator) {
            if (start) put(argv[2], ++n, start, (size_t)(line - start));
            start = next;
        }
        line = next;
    }
    if (start) put(argv[2], ++n, start, (size_t)(end - start));
    return 0;
}
