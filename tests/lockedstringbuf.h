#ifndef TESTS_LOCKEDSTRINGBUF_HEADER
#define TESTS_LOCKEDSTRINGBUF_HEADER

// A string buffer for capturing a debug stream that several threads write
// (the server thread, the client's worker and map update threads) while the
// test reads it: writes and reads are serialized.

#include <mutex>
#include <sstream>
#include <string>

class LockedStringBuf : public std::stringbuf
{
public:
	std::string text()
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		return str();
	}

protected:
	int_type overflow(int_type c) override
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		return std::stringbuf::overflow(c);
	}
	std::streamsize xsputn(const char *s, std::streamsize n) override
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		return std::stringbuf::xsputn(s, n);
	}

private:
	// Guards the buffer. Recursive: the base xsputn calls overflow.
	std::recursive_mutex m_mutex;
};

#endif
