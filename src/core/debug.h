#ifndef DEBUG_HEADER
#define DEBUG_HEADER

// Debug output streams and assertions.
//
// Traces go to the stream a pointer designates, a line at a time ending with
// std::endl. The connection's stream discards its output; the server's and
// the client's go to "debug.txt" in the working directory (the dedicated
// server points the server's at standard output). The streams are shared by
// all threads: each thread's pieces of a line collect in a line of its own
// (LineBuf) that goes out whole at its newline (or at a flush), so no line
// is cut into by another thread's; nothing depends on the lines' order.

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <ostream>
#include <string>

// An output stream with no buffer: every write fails silently.
class Nullstream : public std::ostream
{
public:
	Nullstream() : std::ostream(0) {}
	~Nullstream() {}
};

// A stream buffer that several threads may write at once: it has no put
// area of its own; each thread's characters collect in that thread's line,
// and emitLine gets each line whole, with its newline, at the newline (a
// flush hands on what a line holds so far, without one).
class LineBuf : public std::streambuf
{
public:
	LineBuf();

protected:
	// Called on the writing thread, with no lock of this buffer held.
	virtual void emitLine(const std::string &line) = 0;
	int_type overflow(int_type c) override;
	std::streamsize xsputn(const char *s, std::streamsize n) override;
	int sync() override;

private:
	std::string &pending(); // this thread's line
	const unsigned long m_id; // this buffer among the threads' lines
};

// Lines to a target buffer under a lock (the debug file).
class LockedBuf : public LineBuf
{
public:
	explicit LockedBuf(std::streambuf *target) : m_target(target) {}

protected:
	void emitLine(const std::string &line) override;
	int sync() override;

private:
	std::streambuf *m_target;
	std::mutex m_mutex; // guards m_target; taken alone
};

extern std::ofstream dfile; // "debug.txt", truncated at start-up
extern std::ostream dlog;   // dfile through a LockedBuf: what threads write to
extern Nullstream dummyout;

extern std::ostream *dout_con_ptr;
extern std::ostream *dout_server_ptr;
extern std::ostream *dout_client_ptr;

#define dout_con (*dout_con_ptr)
#define dout_server (*dout_server_ptr)
#define dout_client (*dout_client_ptr)

// Repeated diagnostics of one kind (a hostile peer can make thousands a
// second): the first few are printed, then at most one line per interval
// with the count of those held back. Locked: any thread may use it.
class DiagnosticThrottle
{
public:
	static const unsigned FIRST = 5;
	static constexpr double INTERVAL_S = 10.0;

	explicit DiagnosticThrottle(double interval_s = INTERVAL_S) : m_interval_s(interval_s) {}

	// True when this diagnostic of the kind is to be printed now; may first
	// write to out the line that counts the ones held back.
	bool pass(std::ostream &out, const std::string &kind);

private:
	struct Kind
	{
		unsigned printed = 0;
		unsigned held = 0;
		std::chrono::steady_clock::time_point since;
	};
	const double m_interval_s;
	std::mutex m_mutex; // guards m_kinds; the count line is written under it
	std::map<std::string, Kind> m_kinds;
};

// Impossible states: print the failed expression and stop the program.
// Always on, also in release builds.
[[noreturn]] void assert_fail(const char *expr, const char *file, unsigned int line,
		const char *function);

#define ASSERT(expr) \
	((expr) ? (void)0 : assert_fail(#expr, __FILE__, __LINE__, __func__))

#endif
