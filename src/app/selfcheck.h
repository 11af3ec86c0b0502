#ifndef SELFCHECK_HEADER
#define SELFCHECK_HEADER

// A quick check of foundation invariants at start-up (byte order, shared
// buffers, node bytes). Prints one line; stops the program on a failure.
void run_tests();

#endif
