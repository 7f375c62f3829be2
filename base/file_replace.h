// Writing a whole file so that it is there whole or not at all: the contents go to a
// new temporary file beside the target, which is renamed over the target only once
// every byte is written. On any failure the temporary file is removed and what was at
// the target is left byte for byte as it was. One writer for every file the stand-ins
// write whole (the session, the screenshot, the bus view's saved log, the chart's
// PNG); each puts its own words ("cannot write screenshot PATH: ") before the problem
// text given here, which is one line.
//
// The temporary file of TARGET is ".TARGET.XXXXXX.tmp" in TARGET's directory (six
// letters or digits): a name no save of ours gives to anything else, so that a run
// may remove what a killed save of its session left (file_replace_is_temporary).
#ifndef TESK_BASE_FILE_REPLACE_H
#define TESK_BASE_FILE_REPLACE_H

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/file_open.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    FILE_REPLACE_LETTERS = 6,       // the random part of a temporary name
    FILE_REPLACE_NAME_KEPT = 243,   // of a longer target's name: the temporary's stays within NAME_MAX
};

// One replacement under way: the temporary file, open for writing, and the file it goes
// over. Filled by file_replace_open; ended by file_replace_commit or file_replace_abandon.
struct file_replace {
    int fd;                  // the temporary file; -1 once closed
    int existed;             // a regular file was at the target: it is replaced, synced first
    char target[PATH_MAX];   // the path renamed over: a symbolic link's file, not the link
    char temp[PATH_MAX];     // the temporary file's path; "" when there is none
};

// The last component of path: what follows its last '/'.
static inline const char *file_replace_base_(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Whether a directory entry `name` is the temporary file of a save of a file whose own
// name is `base`: the pattern file_replace_open gives, nothing looser.
static inline int file_replace_is_temporary(const char *name, const char *base) {
    size_t kept = strlen(base);
    if (kept > FILE_REPLACE_NAME_KEPT) kept = FILE_REPLACE_NAME_KEPT;
    if (kept == 0 || name[0] != '.' || strncmp(name + 1, base, kept) != 0) return 0;
    const char *rest = name + 1 + kept;
    if (rest[0] != '.') return 0;
    for (int i = 1; i <= FILE_REPLACE_LETTERS; ++i) {
        const char c = rest[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return 0;
    }
    return strcmp(rest + 1 + FILE_REPLACE_LETTERS, ".tmp") == 0;
}

// The file a save of path replaces: where its symbolic links lead when it exists (a
// link is kept and its file replaced, as a write through the link did), else path as
// given. 0, or -1 with *problem.
static inline int file_replace_target(const char *path, char target[PATH_MAX], const char **problem) {
    if (path[0] == '\0') {
        *problem = strerror(ENOENT);
        return -1;
    }
    if (realpath(path, target) != NULL) return 0;
    if (errno != ENOENT) {
        *problem = strerror(errno);
        return -1;
    }
    if (strlen(path) >= PATH_MAX) {
        *problem = strerror(ENAMETOOLONG);
        return -1;
    }
    strcpy(target, path);
    return 0;
}

// Removes the temporary file, closing it first, and leaves the target as it was.
static inline void file_replace_abandon(struct file_replace *r) {
    if (r->fd >= 0) close(r->fd);
    r->fd = -1;
    if (r->temp[0] != '\0') unlink(r->temp);
    r->temp[0] = '\0';
}

// Starts the replacement of the regular file at path (or of none): a new temporary file
// beside it, created without blocking and only as a new regular file (0666 less the
// umask, or the old file's permissions), open for writing in r->fd. Nothing is
// written at path. A FIFO, a device or a directory there is refused untouched
// (FILE_OPEN_NOT_REGULAR, "not a regular file" or "is a directory"), and so is a file we
// may not write; a directory where the temporary file cannot be made is
// FILE_OPEN_FAILED with strerror's text.
static inline int file_replace_open(struct file_replace *r, const char *path, const char **problem) {
    r->fd = -1;
    r->existed = 0;
    r->temp[0] = '\0';
    if (file_replace_target(path, r->target, problem) != 0) return FILE_OPEN_FAILED;
    const char *refused = file_output_problem(r->target);
    if (refused != NULL) {
        *problem = refused;
        return FILE_OPEN_NOT_REGULAR;
    }
    const char *base = file_replace_base_(r->target);
    if (base[0] == '\0') {
        *problem = "is a directory";
        return FILE_OPEN_NOT_REGULAR;
    }
    struct stat old;
    mode_t mode = 0666;
    if (stat(r->target, &old) == 0) {
        // A file the user may not write is not replaced behind the permissions.
        if (access(r->target, W_OK) != 0) {
            *problem = strerror(errno);
            return FILE_OPEN_FAILED;
        }
        r->existed = 1;
        mode = old.st_mode & 0777;
    }
    const size_t dir_length = (size_t)(base - r->target);
    size_t kept = strlen(base);
    if (kept > FILE_REPLACE_NAME_KEPT) kept = FILE_REPLACE_NAME_KEPT;
    if (dir_length + 1 + kept + 1 + FILE_REPLACE_LETTERS + 4 >= PATH_MAX) {
        *problem = strerror(ENAMETOOLONG);
        return FILE_OPEN_FAILED;
    }
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static unsigned counter;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t seed = ((uint64_t)now.tv_sec << 30) ^ (uint64_t)now.tv_nsec ^ ((uint64_t)getpid() << 40) ^
                    (uint64_t)(uintptr_t)r ^ (uint64_t)++counter * 0x9E3779B97F4A7C15ull;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[FILE_REPLACE_LETTERS + 1];
        for (int i = 0; i < FILE_REPLACE_LETTERS; ++i) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            name[i] = letters[(seed >> 33) % (sizeof letters - 1)];
        }
        name[FILE_REPLACE_LETTERS] = '\0';
        snprintf(r->temp, PATH_MAX, "%.*s.%.*s.%s.tmp", (int)dir_length, r->target, (int)kept, base, name);
        // O_EXCL: only a file made here and now, never one put there (a FIFO, a link).
        r->fd = open(r->temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
        if (r->fd >= 0) break;
        if (errno != EEXIST) break;
    }
    if (r->fd < 0) {
        *problem = strerror(errno);
        r->temp[0] = '\0';
        return FILE_OPEN_FAILED;
    }
    fcntl(r->fd, F_SETFL, fcntl(r->fd, F_GETFL) & ~O_NONBLOCK);
    if (r->existed) fchmod(r->fd, mode);  // the umask does not narrow what the old file allowed
    return r->fd;
}

// Writes length bytes to the temporary file. 0, or -1 with strerror's text (the
// replacement is then abandoned by the caller).
static inline int file_replace_write(struct file_replace *r, const void *data, size_t length, const char **problem) {
    const char *p = (const char *)data;
    while (length > 0) {
        const ssize_t n = write(r->fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *problem = strerror(n < 0 ? errno : EIO);
            return -1;
        }
        p += n;
        length -= (size_t)n;
    }
    return 0;
}

// Ends a replacement whose bytes are all written: the temporary file is synced to the
// disk when it replaces a file (so that a crash after the rename cannot leave an empty
// file where the old one was), closed, and renamed over the target. 0, or -1 with
// strerror's text, the temporary file removed and the target as it was.
static inline int file_replace_commit(struct file_replace *r, const char **problem) {
    int failed = r->existed && fsync(r->fd) != 0;
    int code = errno;
    if (close(r->fd) != 0 && !failed) {
        failed = 1;
        code = errno;
    }
    r->fd = -1;
    if (!failed && rename(r->temp, r->target) != 0) {
        failed = 1;
        code = errno;
    }
    if (failed) {
        *problem = strerror(code);
        file_replace_abandon(r);
        return -1;
    }
    r->temp[0] = '\0';
    return 0;
}

// The whole replacement of path by length bytes of data. 0; or FILE_OPEN_NOT_REGULAR or
// FILE_OPEN_FAILED with *problem, nothing left of the attempt and the old file intact.
static inline int file_write_whole(const char *path, const void *data, size_t length, const char **problem) {
    struct file_replace r;
    const int opened = file_replace_open(&r, path, problem);
    if (opened < 0) return opened;
    if (file_replace_write(&r, data, length, problem) != 0) {
        file_replace_abandon(&r);
        return FILE_OPEN_FAILED;
    }
    return file_replace_commit(&r, problem) == 0 ? 0 : FILE_OPEN_FAILED;
}

#ifdef __cplusplus
}
#endif

#endif
