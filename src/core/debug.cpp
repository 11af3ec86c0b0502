/*
 * Passes text from several threads to one file through a lock, limits repeated diagnostics per
 * kind, and aborts on a failed assertion.
 */
#include "debug.h"
#include <cstdio>
#include <cstdlib>

std::ofstream dfile("debug.txt");
// The order matters: dlog_buf needs dfile's buffer and dlog needs dlog_buf, and objects in one
// file are constructed top to bottom.
static LockedBuf dlog_buf(dfile.rdbuf());
std::ostream dlog(&dlog_buf);
Nullstream dummyout;

std::ostream *dout_con_ptr = &dummyout;
std::ostream *dout_server_ptr = &dlog;
std::ostream *dout_client_ptr = &dlog;

LockedBuf::int_type LockedBuf::overflow(int_type c)
{
	if (traits_type::eq_int_type(c, traits_type::eof()))
		return traits_type::not_eof(c);
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_target->sputc(traits_type::to_char_type(c));
}

std::streamsize LockedBuf::xsputn(const char *s, std::streamsize n)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_target->sputn(s, n);
}

int LockedBuf::sync()
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_target->pubsync();
}

void assert_fail(const char *expr, const char *file, unsigned int line, const char *function)
{
	fprintf(stderr, "%s:%u: %s: Assertion '%s' failed.\n", file, line, function, expr);
	fflush(stderr);
	abort();
}

bool DiagnosticThrottle::pass(std::ostream &out, const std::string &kind)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
	Kind &k = m_kinds[kind];
	if (k.printed < FIRST) {
		k.printed++;
		k.since = now;
		return true;
	}
	// With the default interval, a fifth diagnostic at 0 s, a sixth at 3 s and a seventh at 12 s
	// give "2 more in the last 12 s" on the seventh, which itself returns false.
	k.held++;
	if (std::chrono::duration<double>(now - k.since).count() < m_interval_s)
		return false;
	out << kind << ": " << k.held << " more in the last "
		<< (int)std::chrono::duration<double>(now - k.since).count() << " s" << std::endl;
	k.held = 0;
	k.since = now;
	return false;
}
