/* LD_PRELOAD shim counting heap allocations (malloc, calloc, realloc,
 * posix_memalign, aligned_alloc; operator new goes through malloc) in every
 * thread, and the live and peak heap bytes. R reads them with .C() after
 * dyn.load() of this same file. Used by bench/count-allocations.sh and by the
 * memory column of bench/benchmark.R. glibc only. */
#include <malloc.h>
#include <stdatomic.h>
#include <stddef.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);
extern void __libc_free(void*);

static atomic_long allocations;
static atomic_long live_bytes;
static atomic_long peak_bytes;

static void* counted(void* p) {
  if (p) {
    long now = atomic_fetch_add(&live_bytes, (long)malloc_usable_size(p)) +
               (long)malloc_usable_size(p);
    long peak = atomic_load(&peak_bytes);
    while (now > peak && !atomic_compare_exchange_weak(&peak_bytes, &peak, now)) {
    }
  }
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  return p;
}

static void released(void* p) {
  if (p) atomic_fetch_sub(&live_bytes, (long)malloc_usable_size(p));
}

void* malloc(size_t size) { return counted(__libc_malloc(size)); }

void* calloc(size_t count, size_t size) {
  return counted(__libc_calloc(count, size));
}

void* realloc(void* old, size_t size) {
  released(old);
  return counted(__libc_realloc(old, size));
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  *out = counted(__libc_memalign(alignment, size));
  return *out ? 0 : 12; /* ENOMEM */
}

void* aligned_alloc(size_t alignment, size_t size) {
  return counted(__libc_memalign(alignment, size));
}

void free(void* p) {
  released(p);
  __libc_free(p);
}

void alloc_counter_read(double* out) { *out = (double)atomic_load(&allocations); }

/* Starts a new peak from the current live bytes, which it returns. */
void alloc_counter_reset_peak(double* live) {
  long now = atomic_load(&live_bytes);
  atomic_store(&peak_bytes, now);
  *live = (double)now;
}

void alloc_counter_peak(double* peak) { *peak = (double)atomic_load(&peak_bytes); }
