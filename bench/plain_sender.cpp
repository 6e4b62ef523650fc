// The yardstick for idle CPU: a plain C program (libc calls only, no
// threads, no library of ours) that does what an idle bridge must do, send
// the 521-byte datagram to 255.255.255.255:3333 every 20 ms on absolute
// steps, until SIGTERM. peer_bench measures it beside the bridge.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stopping = 0;

static void stop(int signal)
{
    (void)signal;
    stopping = 1;
}

int main(void)
{
    signal(SIGTERM, stop);
    signal(SIGINT, stop);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return 1;
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return 1;
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(3333);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    unsigned char datagram[521];
    memset(datagram, 0, sizeof datagram);
    memcpy(datagram, "KVDA", 4);
    datagram[6] = 0x01;
    datagram[7] = 0x02;
    struct timespec due;
    clock_gettime(CLOCK_MONOTONIC, &due);
    while (!stopping) {
        if (sendto(fd, datagram, sizeof datagram, 0, (const struct sockaddr*)&to, sizeof to) < 0) {
            /* dropped, as the bridge drops a datagram the network refuses */
        }
        due.tv_nsec += 20000000;
        if (due.tv_nsec >= 1000000000) {
            due.tv_nsec -= 1000000000;
            due.tv_sec += 1;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL);
    }
    close(fd);
    return 0;
}
