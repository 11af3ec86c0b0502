#ifndef CHAT_HEADER
#define CHAT_HEADER

// The window-free parts of the game's chat: the line being typed, the
// messages shown at the top left, the names they are shown under and the
// list of players. Text travels as UTF-8; the window draws wide strings
// (one wchar_t per code point).

#include "clientserver.h"
#include "common_irrlicht.h"
#include <functional>
#include <string>
#include <vector>

// How long each received message stays on the screen, seconds of frame time.
#define CHAT_SHOW_S 10.0
// Messages shown at most at once (the newest).
#define CHAT_LINES_MAX 8

// utf8ToWide and wideToUtf8 come with the chat text rules (clientserver.h).

// The text line that T opens at the bottom of the window.
class ChatLine
{
public:
	bool isOpen() const { return m_open; }
	// Opens an empty line.
	void open();
	// Escape: closes it, sending nothing.
	void cancel();
	// A typed character; refused (false) when the line is closed, for a
	// control character or a code point that is none, and when its UTF-8
	// would take the text past CHAT_MESSAGE_MAX bytes.
	bool type(wchar_t c);
	// Backspace: the last character goes.
	void erase();
	// Enter: closes the line and returns its text as UTF-8 ("" when
	// nothing was typed: nothing to send).
	std::string submit();
	const std::wstring &text() const { return m_text; }
	// UTF-8 bytes of the text.
	size_t bytes() const { return m_bytes; }
	// No more can be typed: the text has CHAT_MESSAGE_MAX bytes, or the
	// last character typed was refused for its length (an erase ends it).
	bool full() const;

private:
	bool m_open = false;
	bool m_refused = false; // the last character typed did not fit
	std::wstring m_text;
	size_t m_bytes = 0;
};

// Name of a peer id as the server gave it, "" while not known.
typedef std::function<std::string(u16)> NameOf;

// What a chat line shows for its sender: "server" for id 0, the name, or
// "#" and the id while the name is not known.
std::string chatSenderName(u16 sender, const NameOf &name_of);

// The received messages, each shown for CHAT_SHOW_S after it came.
class ChatLog
{
public:
	// A message that came at now (seconds, any steady clock).
	void add(u16 sender, const std::string &text, f64 now);
	// "NAME: text" for each message still shown at now, oldest first, at
	// most CHAT_LINES_MAX. A name once known stays with its lines.
	std::vector<std::string> lines(f64 now, const NameOf &name_of);

private:
	struct Entry
	{
		u16 sender;
		std::string name; // "" until known
		std::string text;
		f64 came;
	};
	std::vector<Entry> m_entries; // oldest first
};

// Text wrapped to lines no wider than width as measure gives it (pixels):
// lines break at spaces (the space goes), and a word wider than a line
// breaks after its last character that fits. Line breaks in text stay.
// Each line holds at least one character, however narrow width is.
std::wstring wrapText(const std::wstring &text, s32 width,
		const std::function<s32(const std::wstring &)> &measure);

// The player list Tab shows: a heading, then each id's name as chat shows it.
std::vector<std::string> playerListLines(const std::vector<u16> &ids, const NameOf &name_of);

#endif
