/*
 * Gathers what each thread writes into lines and passes them on in one piece, and limits repeated
 * diagnostics. Characters enter LineBuf through overflow or xsputn and wait in a per-thread string
 * until a newline or a flush calls emitLine; LockedBuf then writes them to its target under a
 * mutex.
 */
#include "debug.h"
#include <atomic>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <cstdlib>

// Keep this order: dlog_buf takes dfile's buffer and dlog takes dlog_buf, and destruction in
// reverse lets dfile outlive both.
std::ofstream dfile("debug.txt");
static LockedBuf dlog_buf(dfile.rdbuf());
std::ostream dlog(&dlog_buf);
Nullstream dummyout;

std::ostream *dout_con_ptr = &dummyout;
std::ostream *dout_server_ptr = &dlog;
std::ostream *dout_client_ptr = &dlog;

namespace
{

std::atomic<unsigned long> g_line_bufs{0};

} // namespace

LineBuf::LineBuf() : m_id(++g_line_bufs)
{
}

std::string &LineBuf::pending()
{
	// Keyed by id, not address: a buffer made where an old one was starts
	// with no line. A thread that ends loses only a line it never ended.
	thread_local std::unordered_map<unsigned long, std::string> lines;
	return lines[m_id];
}

LineBuf::int_type LineBuf::overflow(int_type c)
{
	if (traits_type::eq_int_type(c, traits_type::eof()))
		return traits_type::not_eof(c);
	char ch = traits_type::to_char_type(c);
	xsputn(&ch, 1);
	return c;
}

std::streamsize LineBuf::xsputn(const char *s, std::streamsize n)
{
	std::string &line = pending();
	for (std::streamsize done = 0; done < n;) {
		const char *nl = (const char *)memchr(s + done, '\n', n - done);
		// With "ab\ncd" the first pass takes 3 bytes and emits "ab\n"; the second takes 2, which
		// stay pending.
		std::streamsize take = nl == NULL ? n - done : nl - (s + done) + 1;
		line.append(s + done, take);
		done += take;
		if (nl != NULL) {
			std::string whole;
			whole.swap(line);
			emitLine(whole);
		}
	}
	return n;
}

int LineBuf::sync()
{
	std::string &line = pending();
	if (!line.empty()) {
		std::string part;
		part.swap(line);
		emitLine(part);
	}
	return 0;
}

void LockedBuf::emitLine(const std::string &line)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	m_target->sputn(line.data(), line.size());
}

int LockedBuf::sync()
{
	// Must come before the lock: it may call emitLine, which takes the same non-recursive mutex.
	LineBuf::sync();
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
	// printed is not reset, so after the first FIRST a kind gets only count lines. At the default
	// 10 s, a call 12 s after the fifth counts itself and writes "1 more in the last 12 s".
	k.held++;
	if (std::chrono::duration<double>(now - k.since).count() < m_interval_s)
		return false;
	out << kind << ": " << k.held << " more in the last "
		<< (int)std::chrono::duration<double>(now - k.since).count() << " s" << std::endl;
	k.held = 0;
	k.since = now;
	return false;
}
