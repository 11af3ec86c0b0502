/*
 * Table-driven checks of the chat code: editing a ChatLine key by key, wrapping text to a pixel
 * width, converting between UTF-8 and wide strings, and turning sender ids into names for the
 * player list and the ChatLog. Text width and player names reach the code as callbacks, so the
 * tests supply fixed ones. A ChatLine takes characters only between open() and the submit() or
 * cancel() that closes and empties it. The log is handed the time as a number, so expiry is tested
 * without waiting.
 */
#include "chat.h"
#include "clientserver.h"
#include <gtest/gtest.h>
#include <map>

namespace
{

// Keys of a typing session: a character, or one of these.
const wchar_t BACKSPACE = 0x10000001, ENTER = 0x10000002, ESCAPE = 0x10000003;

TEST(ChatLine, EditsWithinItsLimitsAndSubmitsUtf8)
{
	struct Case
	{
		const char *what;
		std::wstring keys;
		std::string sent; // what Enter returned, or "" when closed otherwise
		bool open_after;
		std::wstring text_after;
	} cases[] = {
		{"plain", L"hi there", "", true, L"hi there"},
		{"enter sends", std::wstring(L"hi") + ENTER, "hi", false, L""},
		{"escape cancels", std::wstring(L"hi") + ESCAPE, "", false, L""},
		{"backspace", std::wstring(L"hix") + BACKSPACE + L"!" + ENTER, "hi!", false, L""},
		{"backspace on empty", std::wstring(1, BACKSPACE) + BACKSPACE + L"a", "", true, L"a"},
		{"multibyte", std::wstring(L"\u017c\u00f3\u0142w \U0001F422") + ENTER,
				"\xc5\xbc\xc3\xb3\xc5\x82w \xf0\x9f\x90\xa2", false, L""},
		{"controls refused", std::wstring(L"a\tb\x1b\x7f\x9b\r") + ENTER, "ab", false, L""},
		{"surrogates and beyond refused", std::wstring(L"a") + (wchar_t)0xD800 + (wchar_t)0x110000,
				"", true, L"a"},
		{"empty enter sends nothing", std::wstring(1, ENTER), "", false, L""},
		{"spaces are text", std::wstring(L"  ") + ENTER, "  ", false, L""},
	};
	for (auto &c : cases) {
		ChatLine line;
		line.open();
		std::string sent;
		for (wchar_t k : c.keys) {
			// The key constants lie above 0x10FFFF, the last Unicode code point, so no real
			// character can be mistaken for one.
			if (k == BACKSPACE)
				line.erase();
			else if (k == ENTER)
				sent = line.submit();
			else if (k == ESCAPE)
				line.cancel();
			else
				line.type(k);
		}
		EXPECT_EQ(sent, c.sent) << c.what;
		EXPECT_EQ(line.isOpen(), c.open_after) << c.what;
		EXPECT_EQ(line.text(), c.text_after) << c.what;
		// The line's byte count must agree with a fresh encoding of its text, also once it has
		// closed and both are 0.
		EXPECT_EQ(line.bytes(), wideToUtf8(line.text()).size()) << c.what;
	}

	// A closed line takes nothing.
	ChatLine closed;
	EXPECT_FALSE(closed.type(L'a'));
	EXPECT_EQ(closed.submit(), "");
}

TEST(ChatLine, StopsAtTheLongestMessageWithoutSplittingACharacter)
{
	struct Case
	{
		wchar_t filler; // typed until refused
		size_t bytes_each;
		// 400 divided by bytes_each, rounded down: 133 three-byte characters make 399 bytes, and
		// the byte left over cannot hold another.
		size_t count; // taken
	} cases[] = {{L'x', 1, 400}, {L'\u00e9', 2, 200}, {L'\u20ac', 3, 133}, {L'\U0001F422', 4, 100}};
	for (auto &c : cases) {
		ChatLine line;
		line.open();
		size_t taken = 0;
		// Ends only when type() refuses a character, so the limit itself stops the loop.
		while (line.type(c.filler))
			taken++;
		EXPECT_EQ(taken, c.count) << (u32)c.filler;
		EXPECT_LE(line.bytes(), (size_t)CHAT_MESSAGE_MAX);
		// The line says it is full once refused, and no longer after an
		// erase makes room.
		EXPECT_TRUE(line.full()) << (u32)c.filler;
		line.erase();
		EXPECT_FALSE(line.full()) << (u32)c.filler;
		// After single bytes, a character goes in only whole.
		for (size_t prefix : {398, 399}) {
			// The line is still open and nearly full here; open() has to empty it, or the prefix
			// would not fit.
			line.open();
			for (size_t i = 0; i < prefix; i++)
				ASSERT_TRUE(line.type(L'y'));
			// After 398 bytes a two-byte character just fits and a three-byte one does not; after
			// 399 only a single byte does.
			EXPECT_EQ(line.type(c.filler), prefix + c.bytes_each <= 400) << (u32)c.filler;
			EXPECT_LE(line.submit().size(), (size_t)CHAT_MESSAGE_MAX);
		}
	}
}

TEST(ChatLine, FullOnlyWhenNothingMoreFits)
{
	ChatLine line;
	EXPECT_FALSE(line.full()) << "closed";
	line.open();
	for (int i = 0; i < 399; i++)
		line.type(L'a');
	EXPECT_FALSE(line.full()) << "one byte left";
	EXPECT_FALSE(line.type(L'\u00e9'));
	// full() also reports a refusal: at 399 bytes it turns true once a two-byte character is
	// turned away, though a single byte still goes in next.
	EXPECT_TRUE(line.full()) << "a two-byte character refused";
	EXPECT_TRUE(line.type(L'b'));
	EXPECT_TRUE(line.full()) << "400 bytes";
	line.cancel();
	EXPECT_FALSE(line.full()) << "closed again";
}

// Each character is 10 pixels wide, a space too.
s32 tenEach(const std::wstring &s)
{
	return (s32)s.size() * 10;
}

TEST(ChatText, WrapsAtSpacesAndBreaksWordsLongerThanALine)
{
	struct Case
	{
		const char *what;
		std::wstring text;
		s32 width;
		// A break replaces the space it falls on. A line exactly as wide as the limit fits: at 50,
		// "ab cd" measures 5 * 10 and only "ef" moves down. At width 5 no character fits, yet each
		// line still takes one.
		std::wstring wrapped;
	} cases[] = {
		{"fits", L"ab cd", 50, L"ab cd"},
		{"at a space", L"ab cd ef", 50, L"ab cd\nef"},
		{"the space goes", L"abcd efgh", 40, L"abcd\nefgh"},
		{"a long word", L"abcdefghij", 40, L"abcd\nefgh\nij"},
		{"a long word after a short one", L"ab cdefghij", 40, L"ab\ncdef\nghij"},
		{"line breaks stay", L"ab\ncd ef", 50, L"ab\ncd ef"},
		{"empty lines stay", L"ab\n\ncd", 50, L"ab\n\ncd"},
		{"narrower than a character", L"abc", 5, L"a\nb\nc"},
		{"wide characters", L"\u65e5\u672c\u8a9e\u306e\u6587", 20, L"\u65e5\u672c\n\u8a9e\u306e\n\u6587"},
		{"empty", L"", 50, L""},
	};
	for (auto &c : cases)
		EXPECT_EQ(wrapText(c.text, c.width, tenEach), c.wrapped) << c.what;
}

TEST(ChatText, Utf8AndWideRoundTrip)
{
	struct Case
	{
		std::string utf8;
		std::wstring wide;
	} cases[] = {
		{"", L""},
		{"Ada: hi", L"Ada: hi"},
		{"\xc5\xbc\xc3\xb3\xc5\x82w \xf0\x9f\x90\xa2", L"\u017c\u00f3\u0142w \U0001F422"},
		{"\xef\xbf\xbd", L"\ufffd"},
	};
	for (auto &c : cases) {
		EXPECT_EQ(utf8ToWide(c.utf8), c.wide) << c.utf8;
		EXPECT_EQ(wideToUtf8(c.wide), c.utf8) << c.utf8;
	}
	// Broken input still shows as something.
	EXPECT_EQ(utf8ToWide("a\xff"), L"a\ufffd");
	// A lone surrogate has no UTF-8 form, so it becomes U+FFFD, whose bytes are EF BF BD.
	EXPECT_EQ(wideToUtf8(std::wstring(1, (wchar_t)0xD800)), "\xef\xbf\xbd");
}

TEST(ChatNames, ServerNameOrNumberUntilKnown)
{
	std::map<u16, std::string> names = {{3, "Ada"}, {7, "Bo (2)"}};
	// An empty string means the name is not known, which is what brings out the "#4" form.
	NameOf name_of = [&](u16 id) {
		auto i = names.find(id);
		return i == names.end() ? std::string() : i->second;
	};
	struct Case
	{
		u16 sender;
		const char *shown;
	} cases[] = {{0, "server"}, {3, "Ada"}, {7, "Bo (2)"}, {4, "#4"}, {65535, "#65535"}};
	for (auto &c : cases)
		EXPECT_EQ(chatSenderName(c.sender, name_of), c.shown) << c.sender;

	std::vector<std::string> list = playerListLines({3, 4, 7}, name_of);
	// The heading counts the unnamed player too, and the lines follow the ids: sorted by name,
	// "#4" would come first.
	EXPECT_EQ(list, std::vector<std::string>({"Players (3):", "Ada", "#4", "Bo (2)"}));
}

TEST(ChatLog, EachMessageShowsForTenSecondsUnderItsName)
{
	std::map<u16, std::string> names = {{3, "Ada"}};
	NameOf name_of = [&](u16 id) {
		auto i = names.find(id);
		return i == names.end() ? std::string() : i->second;
	};
	ChatLog log;
	log.add(3, "first", 100.0);
	log.add(0, "from the server", 104.0);
	log.add(9, "from a newcomer", 105.0);
	struct Case
	{
		// The ten seconds exclude their end: the line added at 100.0 still shows at 109.99 and is
		// gone at 110.0.
		f64 now;
		std::vector<std::string> shown;
	} cases[] = {
		{105.0, {"Ada: first", "server: from the server", "#9: from a newcomer"}},
		{109.99, {"Ada: first", "server: from the server", "#9: from a newcomer"}},
		{110.0, {"server: from the server", "#9: from a newcomer"}},
		{114.5, {"#9: from a newcomer"}},
		{115.0, {}},
	};
	for (auto &c : cases) {
		// name_of reads names by reference, so the changes below alter what the log is told. This
		// row compares against its own lines, not c.shown.
		if (c.now == 114.5) {
			// The name arrives: the line shows it from now on, and keeps it
			// once the player is gone from the list.
			names[9] = "Cy";
			EXPECT_EQ(log.lines(c.now, name_of), std::vector<std::string>{"Cy: from a newcomer"});
			names.erase(9);
			// The lookup gives "" again, so the log must have remembered the name itself.
			EXPECT_EQ(log.lines(c.now, name_of), std::vector<std::string>{"Cy: from a newcomer"});
			continue;
		}
		EXPECT_EQ(log.lines(c.now, name_of), c.shown) << c.now;
	}

	// Only the newest are shown.
	for (int i = 0; i < CHAT_LINES_MAX + 3; i++)
		log.add(3, "m" + std::to_string(i), 200.0 + i * 0.1);
	// The oldest of these is 1.5 seconds old, so only the line limit can drop it: of
	// CHAT_LINES_MAX + 3 lines, m0 to m2 go.
	std::vector<std::string> shown = log.lines(201.5, name_of);
	ASSERT_EQ(shown.size(), (size_t)CHAT_LINES_MAX);
	EXPECT_EQ(shown.front(), "Ada: m3");
	EXPECT_EQ(shown.back(), "Ada: m" + std::to_string(CHAT_LINES_MAX + 2));
}

} // namespace
