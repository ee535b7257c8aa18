/* The load client of bench/modbus_compare.sh: libmodbus client connections, one thread each, reading 10 holding
 * registers in a loop (one request in flight per connection) for a while after a short warm-up.
 *   modbus_load <port> <connections> <seconds> <address>
 *     prints "requests <n> failed <n>", then "<microseconds> <requests>" for every latency seen (1 us bins; the
 *     time of one modbus_read_registers call), so that rounds can be pooled.
 *   modbus_load <port> check <address>
 *     sends one raw read of 10 holding registers and prints the reply's bytes in hex (waits up to 60 s for the
 *     server to accept).
 */
#include <modbus.h>

#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { kCount = 10, kBins = 100000 };

static int port;
static int address;
static atomic_int phase; /* 0 warm-up, 1 measuring, 2 stop */

typedef struct {
  uint64_t hist[kBins]; /* the last bin holds everything longer */
  uint64_t ok;
  uint64_t failed;
} Load;

static uint64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static modbus_t* connect_to(double wait_s) {
  const uint64_t end = now_ns() + (uint64_t)(wait_s * 1e9);
  for (;;) {
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
    if (ctx == NULL) return NULL;
    modbus_set_response_timeout(ctx, 5, 0);
    if (modbus_connect(ctx) == 0) return ctx;
    modbus_free(ctx);
    if (now_ns() > end) return NULL;
    usleep(200000);
  }
}

static void* run(void* arg) {
  Load* l = arg;
  modbus_t* ctx = connect_to(10);
  if (ctx == NULL) {
    l->failed = 1;
    return NULL;
  }
  uint16_t regs[kCount];
  int p;
  while ((p = atomic_load_explicit(&phase, memory_order_relaxed)) != 2) {
    const uint64_t t0 = now_ns();
    const int n = modbus_read_registers(ctx, address, kCount, regs);
    const uint64_t us = (now_ns() - t0) / 1000;
    if (n != kCount) {
      if (p == 1) ++l->failed;
      /* a closed or confused connection: start a new one */
      modbus_close(ctx);
      modbus_free(ctx);
      ctx = connect_to(1);
      if (ctx == NULL) return NULL;
      continue;
    }
    if (p == 1) {
      ++l->ok;
      ++l->hist[us < kBins ? us : kBins - 1];
    }
  }
  modbus_close(ctx);
  modbus_free(ctx);
  return NULL;
}

static int check(void) {
  modbus_t* ctx = connect_to(60);
  if (ctx == NULL) {
    fprintf(stderr, "port %d: %s\n", port, modbus_strerror(errno));
    return 1;
  }
  const uint8_t req[] = {0xFF, 0x03, (uint8_t)(address >> 8), (uint8_t)address, 0, kCount};
  uint8_t rsp[MODBUS_TCP_MAX_ADU_LENGTH];
  int n = -1;
  if (modbus_send_raw_request(ctx, req, sizeof req) > 0) n = modbus_receive_confirmation(ctx, rsp);
  if (n <= 0) {
    fprintf(stderr, "port %d: %s\n", port, modbus_strerror(errno));
    return 1;
  }
  for (int i = 0; i < n; ++i) printf("%02x", rsp[i]);
  printf("\n");
  modbus_close(ctx);
  modbus_free(ctx);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[2], "check") == 0) {
    port = atoi(argv[1]);
    address = atoi(argv[3]);
    return check();
  }
  if (argc != 5) {
    fprintf(stderr, "usage: %s <port> <connections> <seconds> <address> | <port> check <address>\n", argv[0]);
    return 2;
  }
  port = atoi(argv[1]);
  const int connections = atoi(argv[2]);
  const double seconds = atof(argv[3]);
  address = atoi(argv[4]);
  if (connections < 1 || seconds <= 0) return 2;
  Load* loads = calloc((size_t)connections, sizeof(Load));
  pthread_t* threads = calloc((size_t)connections, sizeof(pthread_t));
  if (loads == NULL || threads == NULL) return 1;
  for (int i = 0; i < connections; ++i) pthread_create(&threads[i], NULL, run, &loads[i]);
  usleep(500000); /* warm-up */
  atomic_store(&phase, 1);
  usleep((useconds_t)(seconds * 1e6));
  atomic_store(&phase, 2);
  uint64_t ok = 0, failed = 0;
  for (int i = 0; i < connections; ++i) {
    pthread_join(threads[i], NULL);
    ok += loads[i].ok;
    failed += loads[i].failed;
  }
  printf("requests %llu failed %llu\n", (unsigned long long)ok, (unsigned long long)failed);
  for (int b = 0; b < kBins; ++b) {
    uint64_t n = 0;
    for (int i = 0; i < connections; ++i) n += loads[i].hist[b];
    if (n != 0) printf("%d %llu\n", b, (unsigned long long)n);
  }
  return 0;
}
