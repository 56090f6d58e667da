/* Stands in for the Ada run-time library libdrux.a. */
#include <stdio.h>

void drux_rts_init(void) { setvbuf(stdout, NULL, _IOLBF, 0); }
