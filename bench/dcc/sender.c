// DCC sender for the benchmark: serves FILE once on 127.0.0.1 with sendfile and reads the
// receiver's 4-byte acknowledgements while it sends, as a bot does.
//
//   dcc_bench_sender FILE      prints "port N", serves one connection, then prints the figures
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static void die(const char* what) {
  perror(what);
  exit(1);
}

// Reads whatever acknowledgements are waiting; returns 0 once the receiver closed.
static int readAcks(int conn, uint32_t* last, long* count, int* partial, unsigned char* pend) {
  unsigned char buf[65536];
  ssize_t n = recv(conn, buf, sizeof buf, MSG_DONTWAIT);
  if (n == 0) return 0;
  if (n < 0) return (errno == EAGAIN || errno == EINTR) ? 1 : 0;
  for (ssize_t i = 0; i < n; i++) {
    pend[(*partial)++] = buf[i];
    if (*partial == 4) {
      *last = ((uint32_t)pend[0] << 24) | ((uint32_t)pend[1] << 16) | ((uint32_t)pend[2] << 8) |
              pend[3];
      (*count)++;
      *partial = 0;
    }
  }
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: dcc_bench_sender FILE\n");
    return 2;
  }
  int file = open(argv[1], O_RDONLY);
  struct stat st;
  if (file < 0 || fstat(file, &st) != 0) die("open");
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t len = sizeof addr;
  if (bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, (struct sockaddr*)&addr, &len) != 0) {
    die("listen");
  }
  printf("port %d\n", ntohs(addr.sin_port));
  fflush(stdout);
  int conn = accept(listener, NULL, NULL);
  if (conn < 0) die("accept");
  off_t sent = 0;
  uint32_t last = 0;
  long acks = 0;
  int partial = 0, open_ = 1;
  unsigned char pend[4];
  while (sent < st.st_size && open_) {
    struct pollfd p = {conn, POLLIN | POLLOUT, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) die("poll");
    if (p.revents & (POLLIN | POLLHUP | POLLERR))
      open_ = readAcks(conn, &last, &acks, &partial, pend);
    if (p.revents & POLLOUT) {
      ssize_t n = sendfile(conn, file, &sent, 1 << 20);
      if (n < 0 && errno != EAGAIN && errno != EINTR) die("sendfile");
    }
  }
  // The receiver acknowledges the last byte, then closes.
  uint32_t want = (uint32_t)st.st_size;
  while (open_ && !(last == want && partial == 0 && acks > 0)) {
    struct pollfd p = {conn, POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) die("poll");
    open_ = readAcks(conn, &last, &acks, &partial, pend);
  }
  close(conn);
  printf("sent=%lld acks=%ld last_ack=%u complete=%s\n", (long long)sent, acks, last,
         last == want ? "yes" : "no");
  return last == want ? 0 : 1;
}
