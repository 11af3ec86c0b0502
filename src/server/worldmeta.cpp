/*
 * Turns a sorted map of string pairs into one text record and back. Escaping leaves raw newlines
 * only at line ends and no raw space inside a key. deserialize relies on this: it splits each line
 * at those bytes first and unescapes the two pieces afterwards. A change to what appendEscaped
 * escapes has to be matched in unescape, which refuses any other spelling.
 */
#include "worldmeta.h"

// The first line of every record.
static const char WORLD_META_SIGNATURE[] = "world_meta 1\n";

namespace
{

void appendEscaped(std::string &out, const std::string &s, bool is_key)
{
	static const char HEX[] = "0123456789abcdef";
	// Unsigned, since a signed char from 0x80 up would be negative, pass the c < 0x20 test and
	// index HEX out of range.
	for (unsigned char c : s) {
		if (c == '\\') {
			out += "\\\\";
		} else if (c < 0x20 || c == 0x7f || (is_key && c == ' ')) {
			out += "\\x";
			out += HEX[c >> 4];
			out += HEX[c & 15];
		} else {
			out += (char)c;
		}
	}
}

int hexDigit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	return -1;
}

// Undoes appendEscaped on [begin, end); false for a broken escape or a byte
// that the writer escapes standing unescaped (so that one record has one
// spelling).
bool unescape(const std::string &in, size_t begin, size_t end, bool is_key, std::string &out)
{
	out.clear();
	for (size_t i = begin; i < end; i++) {
		unsigned char c = in[i];
		if (c < 0x20 || c == 0x7f || (is_key && c == ' '))
			return false;
		if (c != '\\') {
			out += (char)c;
			continue;
		}
		if (i + 1 < end && in[i + 1] == '\\') {
			out += '\\';
			i++;
			continue;
		}
		// The escape takes four bytes, i to i + 3, all of which must lie before end.
		if (i + 3 >= end || in[i + 1] != 'x')
			return false;
		int hi = hexDigit(in[i + 2]), lo = hexDigit(in[i + 3]);
		if (hi < 0 || lo < 0)
			return false;
		unsigned char v = (unsigned char)(hi << 4 | lo);
		// Refuses needless escapes: \x41 fails because "A" is written as it is, and \x20 passes in
		// a key but not in a value.
		if (!(v < 0x20 || v == 0x7f || (is_key && v == ' ')))
			return false;
		out += (char)v;
		i += 3;
	}
	return true;
}

} // namespace

std::string WorldMetadata::get(const std::string &key, const std::string &fallback) const
{
	auto i = m_entries.find(key);
	return i == m_entries.end() ? fallback : i->second;
}

bool WorldMetadata::has(const std::string &key) const
{
	return m_entries.count(key) != 0;
}

void WorldMetadata::set(const std::string &key, const std::string &value)
{
	m_entries[key] = value;
}

void WorldMetadata::erase(const std::string &key)
{
	m_entries.erase(key);
}

std::vector<std::string> WorldMetadata::keysWithPrefix(const std::string &prefix) const
{
	std::vector<std::string> out;
	// Keys sharing a prefix are neighbours in the map's order, so the walk can stop at the first
	// mismatch.
	for (auto i = m_entries.lower_bound(prefix);
			i != m_entries.end() && i->first.compare(0, prefix.size(), prefix) == 0; i++)
		out.push_back(i->first);
	return out;
}

std::string WorldMetadata::serialize() const
{
	std::string out = WORLD_META_SIGNATURE;
	for (const auto &e : m_entries) {
		appendEscaped(out, e.first, true);
		out += ' ';
		appendEscaped(out, e.second, false);
		out += '\n';
	}
	return out;
}

bool WorldMetadata::deserialize(const std::string &bytes, WorldMetadata &out)
{
	const size_t sig_len = sizeof(WORLD_META_SIGNATURE) - 1;
	if (bytes.compare(0, sig_len, WORLD_META_SIGNATURE) != 0)
		return false;
	std::map<std::string, std::string> entries;
	std::string key, value;
	for (size_t pos = sig_len; pos < bytes.size();) {
		size_t nl = bytes.find('\n', pos);
		if (nl == std::string::npos)
			return false;
		size_t space = bytes.find(' ', pos);
		// A space past the newline belongs to a later line, so this line has no separator.
		if (space == std::string::npos || space > nl)
			return false;
		if (!unescape(bytes, pos, space, true, key) ||
				!unescape(bytes, space + 1, nl, false, value))
			return false;
		if (!entries.emplace(key, value).second)
			return false;
		pos = nl + 1;
	}
	// Swapped in only after every line has parsed, which keeps out untouched on failure.
	out.m_entries.swap(entries);
	return true;
}
