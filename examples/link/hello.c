/* Stands in for the object of the Ada main procedure Hello. */
void greet(const char *who);

void _ada_hello(void) { greet("SPARC"); }
