// Inside the whole-file component: the old files that renames replaced, closed off the
// writers' path.
#ifndef WHOLEFILE_CLOSER_H_
#define WHOLEFILE_CLOSER_H_

// Lets go of the old file that a rename has just replaced, open on fd.
void retire_replaced(int fd);
// Waits until every retired file is closed; 1 when any was still open, or was closed since
// the last call: room may have been freed since a write found none.
int settle_replaced(void);
// Closes what is left and ends the closer's thread; the next run starts anew.
void stop_closer(void);

#endif  // WHOLEFILE_CLOSER_H_
