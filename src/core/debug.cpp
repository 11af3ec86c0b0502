#include "debug.h"
#include <cstdio>
#include <cstdlib>

std::ofstream dfile("debug.txt");
Nullstream dummyout;

std::ostream *dout_con_ptr = &dummyout;
std::ostream *dout_server_ptr = &dfile;
std::ostream *dout_client_ptr = &dfile;

void assert_fail(const char *expr, const char *file, unsigned int line, const char *function)
{
	fprintf(stderr, "%s:%u: %s: Assertion '%s' failed.\n", file, line, function, expr);
	fflush(stderr);
	abort();
}
