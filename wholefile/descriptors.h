// Inside the whole-file component: the descriptors it may keep for itself (held
// directories, replaced files waiting for the closer) beyond what the run's writers hold,
// so that the run stays within RLIMIT_NOFILE however many writers it has.
#ifndef WHOLEFILE_DESCRIPTORS_H_
#define WHOLEFILE_DESCRIPTORS_H_

// The descriptors left for the component's own keeping: the limit, less those of the
// process's standard streams, its source and listing, and each writer's files at once.
int spare_descriptors(void);

#endif  // WHOLEFILE_DESCRIPTORS_H_
