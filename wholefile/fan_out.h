// Work spread over threads: the one way the tools start threads, through the whole-file
// component, so that each is small and blocks the signals that end the run.
//
//   int threads = fan_out_threads(asked, paid, items);
//   fan_out_parts(threads, work, argument);    each part on a thread, part 0 on the caller's
//   or, where the caller's thread has work of its own meanwhile:
//   fan_out fan;
//   fan_out_start(&fan, fan_out_writing, threads, run, argument);  ... fan_out_join(&fan);
#ifndef WHOLEFILE_FAN_OUT_H_
#define WHOLEFILE_FAN_OUT_H_

#include <pthread.h>
#include <stdint.h>

// The most threads that one fan-out starts.
const int fan_out_most_threads = 64;

// How many threads a job takes: 1 where its size pays for none (paid, the job's work over
// what one thread must have to pay for its start, is 0); else asked, where the user asked
// for a number (not 0), or as many as it pays for, at most the processors the process may
// use. Never more than items, nor than fan_out_most_threads, and at least 1.
int fan_out_threads(int asked, int64_t paid, int64_t items);
// The processors the process may use, at least 1.
int fan_out_processors(void);

// Runs work(argument, part) for each part from 0 to parts - 1, each on a thread of its own
// but part 0, which the caller's thread runs, as it runs each part whose thread could not
// start; returns once every part is done. The work writes no file.
void fan_out_parts(int parts, void (*work)(void *argument, int part), void *argument);

// Threads that the caller starts and joins itself.
enum fan_out_kind {
  fan_out_looking,  // they make no file: every signal blocked
  fan_out_writing,  // they write whole files (whole_file_start_writer)
};
struct fan_out {
  pthread_t threads[fan_out_most_threads];
  int started;
};
// Starts up to count threads (at most fan_out_most_threads) that each run run(argument);
// answers how many started, which may be none.
int fan_out_start(fan_out *fan, fan_out_kind kind, int count, void *(*run)(void *), void *argument);
// Waits for every thread that fan_out_start started.
void fan_out_join(fan_out *fan);

#endif  // WHOLEFILE_FAN_OUT_H_
