// What a signal that ends either tool takes with it: the one file that is being written.
#ifndef COMMON_UNFINISHED_FILE_H_
#define COMMON_UNFINISHED_FILE_H_

// From here until tool_release_ending_signals, every signal whose default action ends the
// process and that a user, a limit or a job control system sends (HUP, INT, QUIT, PIPE,
// ALRM, TERM, USR1, USR2, XCPU, VTALRM, PROF, POLL, PWR, STKFLT and the real-time ones)
// removes the unfinished file and then ends the process by that signal; one that the caller
// ignores stays ignored. SIGXFSZ is ignored meanwhile, so that a write past the file-size
// limit fails with EFBIG as any other write does.
void tool_catch_ending_signals(void);
// Gives every signal back the action it had before tool_catch_ending_signals.
void tool_release_ending_signals(void);
// Between these two a caught signal waits: a file is made, put in place or removed, and
// the handler must see it either before or after, never half done.
void tool_begin_file_change(void);
void tool_end_file_change(void);
// Names the file that a signal must remove, or null for none; called during a file change,
// and path must stay valid until the next call.
void tool_set_unfinished_file(const char *path);

#endif  // COMMON_UNFINISHED_FILE_H_
