#ifndef TESTS_LOCKEDSTRINGBUF_HEADER
#define TESTS_LOCKEDSTRINGBUF_HEADER

// A string buffer for capturing a debug stream that several threads write
// (the server thread, the client's worker and map update threads) while the
// test reads it: writes and reads are serialized.
//
// It keeps no put area: a stream writes single characters (numbers, one
// char) through sputc, which stores into a put area without calling the
// buffer, so two threads would move the same pointer unlocked and lose
// each other's writes. With none, every character comes through overflow.

#include <mutex>
#include <streambuf>
#include <string>

class LockedStringBuf : public std::streambuf
{
public:
	std::string text()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_text;
	}

protected:
	int_type overflow(int_type c) override
	{
		if (traits_type::eq_int_type(c, traits_type::eof()))
			return traits_type::not_eof(c);
		std::lock_guard<std::mutex> lock(m_mutex);
		m_text.push_back(traits_type::to_char_type(c));
		return c;
	}
	std::streamsize xsputn(const char *s, std::streamsize n) override
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_text.append(s, (size_t)n);
		return n;
	}

private:
	std::mutex m_mutex; // guards m_text; taken alone
	std::string m_text;
};

#endif
