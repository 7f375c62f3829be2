// Opening a file named by the user without blocking: a FIFO without a peer would hold
// an ordinary open() for good. One sequence for every reader and writer of the stand-ins
// (the candump reader, the EDS reader, the CSV recorder); each puts its own words
// ("cannot open replay log PATH: ") before the problem text given here.
#ifndef TESK_BASE_FILE_OPEN_H
#define TESK_BASE_FILE_OPEN_H

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __cplusplus
extern "C" {
#endif

// What file_open_regular returns when it gives no descriptor.
enum {
    FILE_OPEN_FAILED = -1,       // open() failed: the problem is strerror's text
    FILE_OPEN_NOT_REGULAR = -2,  // opened, but not a regular file (closed again)
};

// Opens path for reading, without blocking, and keeps it only if it is a regular file: a
// FIFO, a device or a directory is refused before a byte is read. The descriptor is
// blocking again and its status is in *st (may be null). Else FILE_OPEN_FAILED or
// FILE_OPEN_NOT_REGULAR, with *problem "is a directory", "not a regular file" or
// strerror's text.
static inline int file_open_regular(const char *path, struct stat *st, const char **problem) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *problem = strerror(errno);
        return FILE_OPEN_FAILED;
    }
    struct stat status;
    memset(&status, 0, sizeof status);
    if (fstat(fd, &status) != 0) {
        *problem = strerror(errno);
    } else if (!S_ISREG(status.st_mode)) {
        *problem = S_ISDIR(status.st_mode) ? "is a directory" : "not a regular file";
    } else {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (st) *st = status;
        return fd;
    }
    close(fd);
    return FILE_OPEN_NOT_REGULAR;
}

// Opens path for writing on a thread that must never wait for a reader: created (0644)
// if missing, without blocking (a FIFO without a reader is refused). A regular file is
// truncated and blocking again; a pipe or FIFO stays non-blocking, so that a reader that
// stops reading makes a write fail instead of holding the writer. The descriptor, or -1
// with *problem "a FIFO without a reader" or strerror's text.
static inline int file_open_for_writing(const char *path, const char **problem) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (fd < 0) {
        *problem = errno == ENXIO ? "a FIFO without a reader" : strerror(errno);
        return -1;
    }
    struct stat status;
    memset(&status, 0, sizeof status);
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        if (ftruncate(fd, 0) != 0) {
            *problem = strerror(errno);
            close(fd);
            return -1;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    return fd;
}

#ifdef __cplusplus
}
#endif

#endif
