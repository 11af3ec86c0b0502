#ifndef DEBUG_HEADER
#define DEBUG_HEADER

// Debug output streams and assertions.
//
// Traces go to the stream a pointer designates, a line at a time ending with
// std::endl. The connection's stream discards its output; the server's and
// the client's go to "debug.txt" in the working directory (the dedicated
// server points the server's at standard output). The streams are shared by
// all threads without a lock: lines may interleave, nothing depends on order.

#include <fstream>
#include <iostream>
#include <ostream>

// An output stream with no buffer: every write fails silently.
class Nullstream : public std::ostream
{
public:
	Nullstream() : std::ostream(0) {}
	~Nullstream() {}
};

extern std::ofstream dfile; // "debug.txt", truncated at start-up
extern Nullstream dummyout;

extern std::ostream *dout_con_ptr;
extern std::ostream *dout_server_ptr;
extern std::ostream *dout_client_ptr;

#define dout_con (*dout_con_ptr)
#define dout_server (*dout_server_ptr)
#define dout_client (*dout_client_ptr)

// Impossible states: print the failed expression and stop the program.
// Always on, also in release builds.
[[noreturn]] void assert_fail(const char *expr, const char *file, unsigned int line,
		const char *function);

#define ASSERT(expr) \
	((expr) ? (void)0 : assert_fail(#expr, __FILE__, __LINE__, __func__))

#endif
