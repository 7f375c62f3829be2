/* The floor of tesk-sim serving one panel: a program that does nothing but what the
 * module's traffic makes any server do, with none of tesk-sim's own work. It wakes
 * when the module's frames fall due and sends their text on a loopback TCP connection:
 * every 50 ms a burst (the four TPDOs, four frame messages in one send) and once a
 * second, at its own time, a heartbeat (one frame message), so 21 wake-ups and 21 sends
 * a second. The texts are fixed, of the length the frame messages have; nothing is
 * formatted, no main loop, one absolute-time sleep and one send per wake-up.
 *
 * The reader is a child process that reads like lorvex's socketcand channel: at its
 * own 20 ms tick, without polling the socket, and with delayed acknowledgements asked
 * for after each read. Only the parent (the pid the benchmark measures) is the floor.
 *
 *   tesk_tcp_send_floor [--period-ms N] [--heartbeat-ms N]
 * Runs until SIGTERM or SIGINT. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Four TPDO frame messages as the server sends them (a blank before each). */
static const char kBurst[] =
    " < frame 181 1766102400.000000 1027000010270000 >"
    " < frame 281 1766102400.000000 0000A00F0000A00F >"
    " < frame 381 1766102400.000000 E8030000E8030000 >"
    " < frame 481 1766102400.000000 01000000 >";
static const char kHeartbeat[] = " < frame 701 1766102400.000000 05 >";

static volatile sig_atomic_t g_stop;

static void on_signal(int sig) {
    (void)sig;
    g_stop = 1;
}

static void add_ms(struct timespec *t, long ms) {
    t->tv_nsec += (ms % 1000) * 1000000L;
    t->tv_sec += ms / 1000 + t->tv_nsec / 1000000000L;
    t->tv_nsec %= 1000000000L;
}

static int before(const struct timespec *a, const struct timespec *b) {
    return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_nsec < b->tv_nsec);
}

static void reader(int fd) {
    char buffer[16384];
    const struct timespec tick = {0, 20 * 1000000L};
    const int off = 0;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    for (;;) {
        nanosleep(&tick, NULL);
        for (;;) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0) _exit(0);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                _exit(1);
            }
            setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
            if ((size_t)n < sizeof buffer) break;
        }
    }
}

int main(int argc, char **argv) {
    long period_ms = 50;
    long heartbeat_ms = 1000;
    for (int i = 1; i < argc; ++i) {
        if (i + 1 < argc && strcmp(argv[i], "--period-ms") == 0) period_ms = atol(argv[++i]);
        else if (i + 1 < argc && strcmp(argv[i], "--heartbeat-ms") == 0) heartbeat_ms = atol(argv[++i]);
        else {
            fprintf(stderr, "tesk_tcp_send_floor: unknown argument '%s' (--period-ms N, --heartbeat-ms N)\n", argv[i]);
            return 2;
        }
    }
    if (period_ms <= 0 || heartbeat_ms <= 0) {
        fprintf(stderr, "tesk_tcp_send_floor: the periods must be positive\n");
        return 2;
    }

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || bind(listener, (struct sockaddr *)&address, sizeof address) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, (struct sockaddr *)&address, &size) != 0) {
        perror("tesk_tcp_send_floor: listen");
        return 1;
    }
    const pid_t child = fork();
    if (child < 0) {
        perror("tesk_tcp_send_floor: fork");
        return 1;
    }
    if (child == 0) {
        close(listener);
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || connect(fd, (struct sockaddr *)&address, sizeof address) != 0) _exit(1);
        reader(fd);
    }
    const int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) {
        perror("tesk_tcp_send_floor: accept");
        return 1;
    }
    close(listener);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigaction(SIGTERM, &action, NULL);
    sigaction(SIGINT, &action, NULL);

    /* The heartbeat falls between two bursts, as the module's does: its own wake-up. */
    struct timespec burst_at, heartbeat_at;
    clock_gettime(CLOCK_MONOTONIC, &burst_at);
    heartbeat_at = burst_at;
    add_ms(&heartbeat_at, period_ms / 2);
    while (!g_stop) {
        const int heartbeat = before(&heartbeat_at, &burst_at);
        struct timespec *at = heartbeat ? &heartbeat_at : &burst_at;
        if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, at, NULL) != 0) continue;
        const char *text = heartbeat ? kHeartbeat : kBurst;
        const size_t length = heartbeat ? sizeof kHeartbeat - 1 : sizeof kBurst - 1;
        if (send(fd, text, length, MSG_NOSIGNAL) < 0 && errno != EINTR) {
            perror("tesk_tcp_send_floor: send");
            break;
        }
        add_ms(at, heartbeat ? heartbeat_ms : period_ms);
    }
    close(fd);
    kill(child, SIGTERM);
    return 0;
}
