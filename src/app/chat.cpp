/*
 * Holds the text side of the chat: the line being typed, the log of messages shown for a limited
 * time, the player list and word wrapping. Typed characters gather in the line, counted by their
 * size in UTF-8, until submitting hands the text over and closes it. The log drops old entries
 * when it is read, and names senders through a lookup the caller passes in.
 */
#include "chat.h"
#include "clientserver.h"
#include <utf8proc.h>

void ChatLine::open()
{
	m_open = true;
	m_refused = false;
	m_text.clear();
	m_bytes = 0;
}

void ChatLine::cancel()
{
	m_open = false;
	m_refused = false;
	m_text.clear();
	m_bytes = 0;
}

bool ChatLine::type(wchar_t c)
{
	if (!m_open)
		return false;
	utf8proc_int32_t cp = (utf8proc_int32_t)c;
	// Control characters, such as Enter or Backspace, never become text.
	if (!utf8proc_codepoint_valid(cp) || utf8proc_category(cp) == UTF8PROC_CATEGORY_CC)
		return false;
	utf8proc_uint8_t encoded[4];
	size_t len = utf8proc_encode_char(cp, encoded);
	if (m_bytes + len > CHAT_MESSAGE_MAX) {
		m_refused = true;
		return false;
	}
	m_text += c;
	m_bytes += len;
	return true;
}

bool ChatLine::full() const
{
	// A refusal counts as full even with bytes left: a three-byte character is refused when two
	// remain.
	return m_open && (m_refused || m_bytes >= CHAT_MESSAGE_MAX);
}

void ChatLine::erase()
{
	m_refused = false;
	if (m_text.empty())
		return;
	utf8proc_uint8_t encoded[4];
	// The last character is encoded again just to learn how many bytes to give back.
	m_bytes -= utf8proc_encode_char((utf8proc_int32_t)m_text.back(), encoded);
	m_text.pop_back();
}

std::string ChatLine::submit()
{
	// The text must be copied before cancel() clears it; a closed line gives an empty string.
	std::string text = m_open ? wideToUtf8(m_text) : "";
	cancel();
	return text;
}

std::string chatSenderName(u16 sender, const NameOf &name_of)
{
	if (sender == 0)
		return "server";
	std::string name = name_of(sender);
	if (name.empty())
		return "#" + std::to_string(sender);
	return name;
}

void ChatLog::add(u16 sender, const std::string &text, f64 now)
{
	m_entries.push_back(Entry{sender, "", text, now});
	if (m_entries.size() > CHAT_LINES_MAX)
		m_entries.erase(m_entries.begin(), m_entries.end() - CHAT_LINES_MAX);
}

std::vector<std::string> ChatLog::lines(f64 now, const NameOf &name_of)
{
	size_t gone = 0;
	// Entries stand in order of arrival, so the search ends at the first one still fresh.
	while (gone < m_entries.size() && now - m_entries[gone].came >= CHAT_SHOW_S)
		gone++;
	m_entries.erase(m_entries.begin(), m_entries.begin() + gone);
	std::vector<std::string> out;
	for (Entry &e : m_entries) {
		// A name once found stays with the entry, so later lookups can't change it; an empty
		// result is tried again at the next call.
		if (e.name.empty() && e.sender != 0)
			e.name = name_of(e.sender);
		std::string &known = e.name;
		out.push_back(chatSenderName(e.sender, [&known](u16) { return known; }) + ": " + e.text);
	}
	return out;
}

std::vector<std::string> playerListLines(const std::vector<u16> &ids, const NameOf &name_of)
{
	std::vector<std::string> out;
	out.push_back("Players (" + std::to_string(ids.size()) + "):");
	for (u16 id : ids)
		out.push_back(chatSenderName(id, name_of));
	return out;
}

std::wstring wrapText(const std::wstring &text, s32 width,
		const std::function<s32(const std::wstring &)> &measure)
{
	std::wstring out;
	size_t start = 0;
	for (;;) {
		size_t end = text.find(L'\n', start);
		std::wstring para = text.substr(start, end == std::wstring::npos ? end : end - start);
		std::wstring line;
		size_t i = 0;
		while (i < para.size()) {
			// The next word and the spaces before it.
			size_t word_start = para.find_first_not_of(L' ', i);
			if (word_start == std::wstring::npos)
				break;
			size_t word_end = para.find(L' ', word_start);
			if (word_end == std::wstring::npos)
				word_end = para.size();
			std::wstring joined = line + para.substr(i, word_end - i);
			if (measure(joined) <= width) {
				line = joined;
				i = word_end;
				continue;
			}
			if (!line.empty()) {
				// The word starts the next line.
				out += line + L'\n';
				line.clear();
				// Skips the spaces at the break, so the new line starts with the word.
				i = word_start;
				continue;
			}
			// A word wider than a whole line: as much as fits, at least one
			// character.
			size_t fit = 1;
			while (word_start + fit < word_end &&
					measure(para.substr(i, word_start + fit + 1 - i)) <= width)
				fit++;
			// With width 3 and one unit per character, "ab cdefg" becomes "ab", "cde", "fg".
			line = para.substr(i, word_start + fit - i);
			i = word_start + fit;
		}
		out += line;
		if (end == std::wstring::npos)
			break;
		out += L'\n';
		start = end + 1;
	}
	return out;
}
