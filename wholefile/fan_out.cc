// Work spread over threads, each started small through the whole-file component.
#include "wholefile/fan_out.h"

#include <sched.h>

#include "wholefile/ending_signals.h"
#include "wholefile/whole_file.h"

namespace {

// Work is spread in two ways: fan_out_parts runs numbered parts and returns once they are done,
// while fan_out_start leaves threads running, recorded in the caller's fan_out, until
// fan_out_join. Both cap the count at fan_out_most_threads, the size of their arrays. A failed
// start loses no part in the first way; in the second, the caller must go by the count answered.
struct part_job {
  void (*work)(void *, int);
  void *argument;
  int part;
};

void *run_part(void *job) {
  part_job *part = static_cast<part_job *>(job);
  part->work(part->argument, part->part);
  return NULL;
}

}  // namespace

int fan_out_processors(void) {
  cpu_set_t cpus;
  int processors = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return processors > 1 ? processors : 1;
}

int fan_out_threads(int asked, int64_t paid, int64_t items) {
  if (paid < 1) return 1;
  int64_t threads = asked;
  if (threads <= 0) {
    int processors = fan_out_processors();
    // With asked 0, paid 3, 8 processors and 2 items, this gives 3, which the items then cut to 2.
    threads = paid < processors ? paid : processors;
  }
  if (threads > fan_out_most_threads) threads = fan_out_most_threads;
  if (threads > items) threads = items;
  return threads > 1 ? static_cast<int>(threads) : 1;
}

void fan_out_parts(int parts, void (*work)(void *argument, int part), void *argument) {
  if (parts > fan_out_most_threads) parts = fan_out_most_threads;
  // The threads read their jobs from this stack frame, so each one started must be joined before
  // returning.
  part_job jobs[fan_out_most_threads];
  pthread_t ids[fan_out_most_threads];
  int started[fan_out_most_threads] = {};
  for (int part = 1; part < parts; part++) {
    jobs[part] = part_job{work, argument, part};
    started[part] = start_quiet_thread(&ids[part], run_part, &jobs[part]);
  }
  work(argument, 0);
  for (int part = 1; part < parts; part++) {
    if (started[part])
      pthread_join(ids[part], NULL);
    else
      work(argument, part);
  }
}

int fan_out_start(fan_out *fan, fan_out_kind kind, int count, void *(*run)(void *),
                  void *argument) {
  fan->started = 0;
  if (count > fan_out_most_threads) count = fan_out_most_threads;
  while (fan->started < count) {
    pthread_t *thread = &fan->threads[fan->started];
    int ok = kind == fan_out_writing ? whole_file_start_writer(thread, run, argument)
                                     : start_quiet_thread(thread, run, argument);
    // Stopping at the first failure keeps the ids below started valid for fan_out_join.
    if (!ok) break;
    fan->started++;
  }
  return fan->started;
}

void fan_out_join(fan_out *fan) {
  for (int i = 0; i < fan->started; i++) pthread_join(fan->threads[i], NULL);
  // A second join then waits for nothing instead of joining the same ids again.
  fan->started = 0;
}
