// C DCC receivers the benchmark compares against.
//
//   dcc_bench_receiver same PORT OUT    reads 32 KiB at a time, writes, acknowledges every read
//                                       with the absolute position, keeps a running SHA-256 and
//                                       calls fdatasync every 4 MiB and at the end; prints the
//                                       digest
//   dcc_bench_receiver plain PORT OUT   only writes and acknowledges
//   dcc_bench_receiver digests PORT OUT as same, plus a running CRC-32 (zlib) and MD5
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

static void die(const char* what) {
  perror(what);
  exit(1);
}

static void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) die("write");
    p += w;
    n -= (size_t)w;
  }
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: dcc_bench_receiver same|plain|digests PORT OUT\n");
    return 2;
  }
  int digests = strcmp(argv[1], "digests") == 0;
  int same = digests || strcmp(argv[1], "same") == 0;
  int conn = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {.sin_family = AF_INET,
                             .sin_port = htons((uint16_t)atoi(argv[2])),
                             .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (connect(conn, (struct sockaddr*)&addr, sizeof addr) != 0) die("connect");
  int out = open(argv[3], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) die("open");
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), NULL);
  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md5, EVP_md5(), NULL);
  uLong crc = crc32(0L, Z_NULL, 0);
  static char buf[32 * 1024];
  long long pos = 0, synced = 0;
  for (;;) {
    ssize_t n = read(conn, buf, sizeof buf);
    if (n < 0) die("read");
    if (n == 0) break;
    writeAll(out, buf, (size_t)n);
    pos += n;
    if (same) EVP_DigestUpdate(sha, buf, (size_t)n);
    if (digests) {
      EVP_DigestUpdate(md5, buf, (size_t)n);
      crc = crc32(crc, (const Bytef*)buf, (uInt)n);
    }
    uint32_t ack = htonl((uint32_t)pos);
    writeAll(conn, (const char*)&ack, 4);
    if (same && pos - synced >= 4 << 20) {
      if (fdatasync(out) != 0) die("fdatasync");
      synced = pos;
    }
  }
  if (same) {
    if (fdatasync(out) != 0) die("fdatasync");
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(sha, md, &len);
    printf("sha256=");
    for (unsigned i = 0; i < len; i++) printf("%02x", md[i]);
    printf(" ");
  }
  if (digests) {
    unsigned char md[16];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md5, md, &len);
    printf("crc32=%08lx md5=", crc);
    for (unsigned i = 0; i < len; i++) printf("%02x", md[i]);
    printf(" ");
  }
  printf("bytes=%lld\n", pos);
  close(out);
  return 0;
}
