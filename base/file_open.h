// Opening a file named by the user without blocking: a FIFO without a peer would hold
// an ordinary open() for good, and no signal but SIGKILL would end the program. One
// sequence for every file the stand-ins read or write (the candump reader, the EDS
// reader, the session, the password, the TLS files and the plug-in checked before
// their library opens them, the CSV recorder, the trace); each puts its own words
// ("cannot open replay log PATH: ") before the problem text given here, which is one
// line. What is written whole (the saved logs and pictures, the session, the
// screenshot) goes through base/file_replace.h, which keeps the old file on a failure.
#ifndef TESK_BASE_FILE_OPEN_H
#define TESK_BASE_FILE_OPEN_H

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __cplusplus
extern "C" {
#endif

// What the calls below return when they give no descriptor or no contents.
enum {
    FILE_OPEN_FAILED = -1,       // open() or read() failed: the problem is strerror's text
    FILE_OPEN_NOT_REGULAR = -2,  // opened, but not a regular file (closed again)
    FILE_OPEN_TOO_LARGE = -3,    // a regular file with more bytes than the caller takes
};

// How a refusal names a file that is no regular file: "a directory", "a FIFO", ...
static inline const char *file_kind_text(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Opens path for reading, without blocking, and keeps it only if it is a regular file: a
// FIFO, a device or a directory is refused before a byte is read. The descriptor is
// blocking again. *st (may be null) holds the file's status whenever it could be read,
// also for a file refused as no regular file. Else FILE_OPEN_FAILED (errno is open()'s)
// or FILE_OPEN_NOT_REGULAR, with *problem "is a directory", "not a regular file" or
// strerror's text.
static inline int file_open_regular(const char *path, struct stat *st, const char **problem) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int code = errno;
        *problem = strerror(code);
        errno = code;
        return FILE_OPEN_FAILED;
    }
    struct stat status;
    memset(&status, 0, sizeof status);
    if (fstat(fd, &status) != 0) {
        *problem = strerror(errno);
    } else {
        if (st) *st = status;
        if (!S_ISREG(status.st_mode)) {
            *problem = S_ISDIR(status.st_mode) ? "is a directory" : "not a regular file";
        } else {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
    }
    close(fd);
    return FILE_OPEN_NOT_REGULAR;
}

// Reads fd to its end into buffer, at most capacity bytes: their count in *length. 0 at
// the end of the file; FILE_OPEN_TOO_LARGE when the buffer is full and the file has
// more (one byte more is read to tell); FILE_OPEN_FAILED with strerror's text.
static inline int file_read_all(int fd, char *buffer, size_t capacity, size_t *length, const char **problem) {
    size_t got = 0;
    for (;;) {
        char probe;
        const int full = got == capacity;
        const ssize_t n = full ? read(fd, &probe, 1) : read(fd, buffer + got, capacity - got);
        if (n < 0 && errno == EINTR) continue;
        *length = got;
        if (n < 0) {
            *problem = strerror(errno);
            return FILE_OPEN_FAILED;
        }
        if (n == 0) return 0;
        if (full) {
            *problem = "larger than the bound";
            return FILE_OPEN_TOO_LARGE;
        }
        got += (size_t)n;
    }
}

// Reads a small file whole: a regular file (as file_open_regular takes it) of at most
// capacity bytes into buffer, *length bytes, its status in *st (may be null). 0, or
// FILE_OPEN_FAILED (errno is the cause's), FILE_OPEN_NOT_REGULAR or FILE_OPEN_TOO_LARGE
// (also a file that grew past capacity while it was read) with *problem. The buffer
// may hold part of the file after a failure: a caller keeping secrets clears it.
static inline int file_read_small(const char *path, char *buffer, size_t capacity, size_t *length, struct stat *st,
                                  const char **problem) {
    struct stat status;
    memset(&status, 0, sizeof status);
    *length = 0;
    const int fd = file_open_regular(path, &status, problem);
    if (st) *st = status;
    if (fd < 0) return fd;
    int result;
    if (status.st_size > (off_t)capacity) {
        *problem = "larger than the bound";
        result = FILE_OPEN_TOO_LARGE;
    } else {
        result = file_read_all(fd, buffer, capacity, length, problem);
    }
    const int code = errno;
    close(fd);
    errno = code;
    return result;
}

// What stands in the way of writing a regular file at path, found without opening it:
// null when nothing is there yet or a regular file is, else "is a directory" or "not a
// regular file". A path that cannot be looked at is left to the open to report.
static inline const char *file_output_problem(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0 || S_ISREG(st.st_mode)) return NULL;
    return S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file";
}

// The one open of an output: created (0666 less the umask) if missing, without
// blocking (a FIFO without a reader is refused). A regular file is truncated and
// blocking again; with streams, a pipe, FIFO or device stays non-blocking, else it is
// refused, without being truncated or written.
static inline int file_open_output_(const char *path, int streams, const char **problem) {
    if (!streams && (*problem = file_output_problem(path)) != NULL) return -1;
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) {
        *problem = errno == ENXIO ? "a FIFO without a reader" : strerror(errno);
        return -1;
    }
    struct stat status;
    memset(&status, 0, sizeof status);
    if (fstat(fd, &status) != 0) {
        *problem = strerror(errno);
        close(fd);
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        if (streams) return fd;
        *problem = S_ISDIR(status.st_mode) ? "is a directory" : "not a regular file";  // put there since the check
        close(fd);
        return -1;
    }
    if (ftruncate(fd, 0) != 0) {
        *problem = strerror(errno);
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Opens path for writing on a thread that must never wait for a reader (the recorder,
// the trace): created if missing, without blocking (a FIFO without a reader is
// refused). A regular file is truncated and blocking again; a pipe, FIFO or device
// stays non-blocking, so that a reader that stops reading makes a write fail instead
// of holding the writer. The descriptor, or -1 with *problem "a FIFO without a reader"
// or strerror's text.
static inline int file_open_for_writing(const char *path, const char **problem) {
    return file_open_output_(path, 1, problem);
}

// Creates or truncates a regular file in place: created if missing, blocking (a save
// that must keep the old file until the new one is whole uses file_replace_open). A FIFO, a device or a directory is refused untouched, with
// *problem "not a regular file" or "is a directory"; else -1 with strerror's text.
static inline int file_create_regular(const char *path, const char **problem) {
    return file_open_output_(path, 0, problem);
}

#ifdef __cplusplus
}
#endif

#endif
