#ifndef UTILITY_HEADER
#define UTILITY_HEADER

// Byte buffers, a shared owning pointer and the big-endian encoders through
// which every wire and file format of the system is written and read.

#include "common_irrlicht.h"
#include "debug.h"
#include <cstring>

// Array with exclusive ownership; copies duplicate the bytes.
template <typename T>
class Buffer
{
public:
	Buffer(unsigned int size)
	{
		m_size = size;
		data = new T[size];
	}
	Buffer(const T *t, unsigned int size)
	{
		m_size = size;
		data = new T[size];
		for (unsigned int i = 0; i < size; i++)
			data[i] = t[i];
	}
	Buffer(const Buffer &buffer)
	{
		m_size = buffer.m_size;
		data = new T[m_size];
		for (unsigned int i = 0; i < m_size; i++)
			data[i] = buffer.data[i];
	}
	Buffer &operator=(const Buffer &) = delete;
	~Buffer() { delete[] data; }
	T &operator[](unsigned int i) const
	{
		ASSERT(i < m_size);
		return data[i];
	}
	T *operator*() const { return data; }
	unsigned int getSize() const { return m_size; }

private:
	T *data;
	unsigned int m_size;
};

// g++ 12 cannot see that another handle keeps the count alive and reports
// the decrement in a later handle's destructor as a use after free.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
#define GM_POP_USE_AFTER_FREE
#endif

// Array shared by all copies of a handle and freed with the last one.
// The count is plain: a buffer and its copies are used by one thread at a
// time, and the structures that pass buffers between threads are locked.
template <typename T>
class SharedBuffer
{
public:
	SharedBuffer(unsigned int size)
	{
		m_size = size;
		data = new T[size];
		refcount = new unsigned int;
		*refcount = 1;
	}
	SharedBuffer(const T *t, unsigned int size)
	{
		m_size = size;
		data = new T[size];
		for (unsigned int i = 0; i < size; i++)
			data[i] = t[i];
		refcount = new unsigned int;
		*refcount = 1;
	}
	SharedBuffer(const Buffer<T> &buffer)
	{
		m_size = buffer.getSize();
		data = new T[m_size];
		for (unsigned int i = 0; i < m_size; i++)
			data[i] = buffer[i];
		refcount = new unsigned int;
		*refcount = 1;
	}
	SharedBuffer(const SharedBuffer &buffer)
	{
		m_size = buffer.m_size;
		data = buffer.data;
		refcount = buffer.refcount;
		(*refcount)++;
	}
	// Handles are made by construction only.
	SharedBuffer &operator=(const SharedBuffer &) = delete;
	~SharedBuffer()
	{
		(*refcount)--;
		if (*refcount == 0) {
			delete[] data;
			delete refcount;
		}
	}
	T &operator[](unsigned int i) const
	{
		ASSERT(i < m_size);
		return data[i];
	}
	T *operator*() const { return data; }
	unsigned int getSize() const { return m_size; }

private:
	T *data;
	unsigned int m_size;
	unsigned int *refcount;
};

inline SharedBuffer<u8> SharedBufferFromString(const char *string)
{
	return SharedBuffer<u8>((const u8 *)string, strlen(string) + 1);
}

// Reference-counted owning pointer (plain count, like SharedBuffer).
template <typename T>
class SharedPtr
{
public:
	SharedPtr(T *t = NULL)
	{
		refcount = new int;
		*refcount = 1;
		ptr = t;
	}
	SharedPtr(SharedPtr &t)
	{
		refcount = t.refcount;
		(*refcount)++;
		ptr = t.ptr;
	}
	~SharedPtr() { drop(); }
	SharedPtr &operator=(T *t)
	{
		drop();
		refcount = new int;
		*refcount = 1;
		ptr = t;
		return *this;
	}
	SharedPtr &operator=(SharedPtr &t)
	{
		if (&t == this)
			return *this;
		drop();
		refcount = t.refcount;
		(*refcount)++;
		ptr = t.ptr;
		return *this;
	}
	T *operator->() { return ptr; }
	T &operator*() { return *ptr; }
	bool operator!=(T *t) { return ptr != t; }
	bool operator==(T *t) { return ptr == t; }

private:
	void drop()
	{
		(*refcount)--;
		if (*refcount == 0) {
			delete refcount;
			if (ptr != NULL)
				delete ptr;
		}
	}
	T *ptr;
	int *refcount;
};

#ifdef GM_POP_USE_AFTER_FREE
#pragma GCC diagnostic pop
#undef GM_POP_USE_AFTER_FREE
#endif

// Big-endian helpers. None checks the length of the memory it is given.
void writeU8(u8 *data, u8 i);
u8 readU8(u8 *data);
void writeU16(u8 *data, u16 i);
u16 readU16(u8 *data);
void writeU32(u8 *data, u32 i);
u32 readU32(u8 *data);

inline void writeS16(u8 *data, s16 i) { writeU16(data, (u16)i); }
inline s16 readS16(u8 *data) { return (s16)readU16(data); }
inline void writeS32(u8 *data, s32 i) { writeU32(data, (u32)i); }
inline s32 readS32(u8 *data) { return (s32)readU32(data); }

inline void writeV2S16(u8 *data, v2s16 p)
{
	writeS16(&data[0], p.X);
	writeS16(&data[2], p.Y);
}
inline v2s16 readV2S16(u8 *data)
{
	return v2s16(readS16(&data[0]), readS16(&data[2]));
}
inline void writeV3S32(u8 *data, v3s32 p)
{
	writeS32(&data[0], p.X);
	writeS32(&data[4], p.Y);
	writeS32(&data[8], p.Z);
}
inline v3s32 readV3S32(u8 *data)
{
	return v3s32(readS32(&data[0]), readS32(&data[4]), readS32(&data[8]));
}

// How many of the first len bytes of s to keep so that at most max_bytes
// remain and no UTF-8 character is split: a cut that would fall inside a
// character's sequence moves back to its first byte (bytes that are no
// UTF-8 are cut where asked).
size_t utf8CutLength(const char *s, size_t len, size_t max_bytes);

#endif
