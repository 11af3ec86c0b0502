#ifndef EXCEPTIONS_HEADER
#define EXCEPTIONS_HEADER

// Every failure in the system is reported by one of these. Messages are
// string literals: the exception keeps the pointer, it never copies.

#include <exception>

class BaseException : public std::exception
{
public:
	BaseException(const char *s) { m_s = s; }
	virtual ~BaseException() throw() {}
	virtual const char *what() const throw() { return m_s; }

protected:
	const char *m_s;
};

#define GM_DEFINE_EXCEPTION(name) \
	class name : public BaseException \
	{ \
	public: \
		name(const char *s) : BaseException(s) {} \
	}

GM_DEFINE_EXCEPTION(AsyncQueuedException);
GM_DEFINE_EXCEPTION(AlreadyExistsException);
GM_DEFINE_EXCEPTION(VersionMismatchException);
GM_DEFINE_EXCEPTION(FileNotGoodException);
GM_DEFINE_EXCEPTION(SerializationError);
GM_DEFINE_EXCEPTION(LoadError);
GM_DEFINE_EXCEPTION(InvalidFilenameException);
GM_DEFINE_EXCEPTION(ClientNotReadyException);

// These derive from std::exception directly: a handler for BaseException
// does not see them.
class InvalidPositionException : public std::exception
{
public:
	virtual ~InvalidPositionException() throw() {}
	virtual const char *what() const throw()
	{
		return "Somebody tried to get/set something in a nonexistent position.";
	}
};

class TargetInexistentException : public std::exception
{
public:
	virtual ~TargetInexistentException() throw() {}
	virtual const char *what() const throw()
	{
		return "Somebody tried to refer to something that doesn't exist.";
	}
};

class NullPointerException : public std::exception
{
public:
	virtual ~NullPointerException() throw() {}
	virtual const char *what() const throw() { return "NullPointerException"; }
};

#endif
