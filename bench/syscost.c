// What one cheap system call costs on this machine, in microseconds: getppid,
// an empty non-blocking recv and sched_yield, each in a tight loop.
#define _GNU_SOURCE
#include <netinet/in.h>
#include <sched.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
static double now(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec + t.tv_nsec / 1e9; }
int main(void) {
  enum { N = 1000000 };
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  char b[16];
  double t0 = now();
  for (int i = 0; i < N; i++) syscall(SYS_getppid);
  double t1 = now();
  for (int i = 0; i < N; i++) recv(s, b, sizeof b, MSG_DONTWAIT);
  double t2 = now();
  for (int i = 0; i < N; i++) sched_yield();
  double t3 = now();
  printf("%.2f %.2f %.2f\n", (t1 - t0) / N * 1e6, (t2 - t1) / N * 1e6, (t3 - t2) / N * 1e6);
  return 0;
}
