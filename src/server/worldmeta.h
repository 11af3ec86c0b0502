#ifndef WORLDMETA_HEADER
#define WORLDMETA_HEADER

// The settings a world keeps beside its blocks (spawn point, time of day,
// the server's key, accounts, operators, bans, ...): string keys to string
// values, kept by every store as one record (worldstore.h).
//
// Keys are namespaced by a prefix and a dot ("account.<folded name>",
// "op.<folded name>", "ban.<...>"); any bytes are allowed in keys and
// values.
//
// Record format (text, one entry a line, keys in byte order):
//   world_meta 1\n                 signature and format version
//   KEY VALUE\n                    one line per entry
// In KEY and VALUE a backslash is written "\\" and every byte below 0x20,
// 0x7f and (in KEY only) the space as "\xNN" (two lower-case hex digits);
// the first space of a line ends the key. Bytes from 0x80 up (UTF-8) stay
// as they are.
//
// Not locked: its owner guards it (the server map's under the server's
// environment mutex).

#include <map>
#include <string>
#include <vector>

class WorldMetadata
{
public:
	// The value of key, or fallback when it is not set.
	std::string get(const std::string &key, const std::string &fallback = "") const;
	bool has(const std::string &key) const;
	void set(const std::string &key, const std::string &value);
	// Nothing happens when key is not set.
	void erase(const std::string &key);
	// Every key that begins with prefix, in byte order ("" gives all).
	std::vector<std::string> keysWithPrefix(const std::string &prefix) const;
	size_t size() const { return m_entries.size(); }
	bool operator==(const WorldMetadata &o) const { return m_entries == o.m_entries; }
	bool operator!=(const WorldMetadata &o) const { return !(*this == o); }

	// The record's bytes; the same entries always give the same bytes.
	std::string serialize() const;
	// Reads a record; false (out unchanged) when bytes are not one: no
	// signature, another version, a line without its newline or space, a
	// broken escape, or a key given twice.
	static bool deserialize(const std::string &bytes, WorldMetadata &out);

private:
	std::map<std::string, std::string> m_entries;
};

#endif
