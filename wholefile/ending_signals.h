// Inside the whole-file component: what a signal that ends the run takes with it, the
// temporary that each writer is writing; and how every thread of the component starts,
// small and with those signals blocked.
#ifndef WHOLEFILE_ENDING_SIGNALS_H_
#define WHOLEFILE_ENDING_SIGNALS_H_

#include <pthread.h>

#include "wholefile/whole_file.h"

// From here until release_ending_signals, every signal whose default action ends the
// process and that a user, a limit or a job control system sends (HUP, INT, QUIT, PIPE,
// ALRM, TERM, USR1, USR2, XCPU, VTALRM, PROF, POLL, PWR, STKFLT and the real-time ones)
// removes every writer's unfinished file and then ends the process by that signal; one
// that the caller ignores stays ignored. SIGXFSZ is ignored meanwhile. A second call
// changes nothing. Safe from any thread at once.
void catch_ending_signals(void);
// Gives every signal back the action it had before catch_ending_signals.
void release_ending_signals(void);
// Between these two a caught signal waits: a file is made, put in place or removed, and
// the handler must see it either before or after, never half done. In a writer thread
// started by start_writer, once a signal has come, begin_file_change never returns: the
// process is ending.
void begin_file_change(void);
void end_file_change(void);
// Names a file that a signal must remove, the entry name of directory dir, and answers its
// mark, or -1 when the thread has as many unfinished files as it may (whole_files_per_thread);
// forget_unfinished_file(mark) lets it go. Both are called during a file change, and name
// must stay valid until the file is forgotten.
const int kMostUnfinished = whole_files_per_thread;
int add_unfinished_file(int dir, const char *name);
void forget_unfinished_file(int mark);
// Starts a thread that writes files beside the calling one, with a stack of
// whole_thread_stack and the ending signals blocked, so that they always reach the thread
// that started the writers; 0 with errno when it cannot be started. The thread's unfinished
// files are its own.
int start_writer(pthread_t *thread, void *(*run)(void *), void *argument);
// How many writers (the caller's thread among them) have files open now, or may have.
int writers_in_use(void);
// Starts a thread that makes no file (it closes, or looks), as small, with every signal
// blocked; 0 with errno when it cannot be started.
int start_quiet_thread(pthread_t *thread, void *(*run)(void *), void *argument);

#endif  // WHOLEFILE_ENDING_SIGNALS_H_
