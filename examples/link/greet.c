/* A non-Ada object given to druxbindlink on its command line. */
#include <stdio.h>

void greet(const char *who) { printf("Hello from the %s side!\n", who); }
