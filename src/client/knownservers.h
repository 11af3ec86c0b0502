#ifndef KNOWNSERVERS_HEADER
#define KNOWNSERVERS_HEADER

// The servers' public keys our client has seen, as ssh keeps its known
// hosts: one line "HOST:PORT KEY-IN-HEX" each, remembered on first use; the
// file is rewritten whole through a temporary and a rename, so a crash
// leaves the old one or the new one.

#include <string>

// $XDG_DATA_HOME/gravelmoor/known_servers, or
// ~/.local/share/gravelmoor/known_servers without it.
std::string knownServersPath();

enum KnownKey
{
	KEY_NEW,     // not seen before; remembered now
	KEY_KNOWN,   // the key remembered for it
	KEY_CHANGED, // another key than the one remembered
};

// Looks server (HOST:PORT) up in the file at path and remembers a new one.
// A file that cannot be written leaves the key unremembered: warning says
// why ("" otherwise).
KnownKey checkServerKey(const std::string &path, const std::string &server,
		const std::string &key_hex, std::string &warning);

// What our client says of a changed key.
std::string changedKeyText(const std::string &path);

#endif
