#include "utility.h"

void writeU8(u8 *data, u8 i)
{
	data[0] = i;
}

u8 readU8(u8 *data)
{
	return data[0];
}

void writeU16(u8 *data, u16 i)
{
	data[0] = (i >> 8) & 0xff;
	data[1] = i & 0xff;
}

u16 readU16(u8 *data)
{
	return ((u16)data[0] << 8) | data[1];
}

void writeU32(u8 *data, u32 i)
{
	data[0] = (i >> 24) & 0xff;
	data[1] = (i >> 16) & 0xff;
	data[2] = (i >> 8) & 0xff;
	data[3] = i & 0xff;
}

u32 readU32(u8 *data)
{
	// Without the cast, a top byte of 0x80 or more would shift into int's sign bit.
	return ((u32)data[0] << 24) | ((u32)data[1] << 16) | ((u32)data[2] << 8) | data[3];
}

size_t utf8CutLength(const char *s, size_t len, size_t max_bytes)
{
	if (len <= max_bytes)
		return len;
	// A byte 10xxxxxx continues the character before it; a character has
	// at most three of them. More is no text: cut where asked.
	auto continues = [s](size_t i) { return ((u8)s[i] & 0xC0) == 0x80; };
	size_t cut = max_bytes;
	for (int k = 0; k < 3 && cut > 0 && continues(cut); k++)
		cut--;
	return continues(cut) ? max_bytes : cut;
}
