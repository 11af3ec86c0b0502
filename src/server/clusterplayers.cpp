/*
 * Tracks the other servers' players in a map keyed by peer id, and packs and parses the chat,
 * account key and clock message bodies. Each entry carries its server's name; removals, roster
 * clean-up and positions touch an entry only when that name matches the sender's, so late news
 * from a server that lost an id leaves the new holder alone. AccountsInbox is the part that
 * crosses threads: answers pile up under its mutex until the server takes them all at once.
 */
#include "clusterplayers.h"
#include "accounts.h"
#include "clientserver.h"
#include "playerinfo.h"
#include "timeofday.h"
#include "utility.h"
#include <algorithm>

bool RemotePlayers::put(const std::string &server, u16 id, const std::string &name)
{
	std::map<u16, RemotePlayer>::iterator i = m_players.find(id);
	if (i != m_players.end() && i->second.server == server && i->second.name == name)
		return false;
	// An id of another server: that one's slot went to this one, and its
	// departure is on its way; the newer news wins.
	RemotePlayer &p = m_players[id];
	// A slot that changes server starts blank, so the former player's position and placed flag
	// don't carry over; a rename on the same server keeps both.
	if (p.server != server)
		p = RemotePlayer();
	p.server = server;
	p.name = name;
	return true;
}

bool RemotePlayers::remove(const std::string &server, u16 id)
{
	std::map<u16, RemotePlayer>::iterator i = m_players.find(id);
	if (i == m_players.end() || i->second.server != server)
		return false;
	m_players.erase(i);
	return true;
}

bool RemotePlayers::replaceRoster(const std::string &server, const std::vector<Named> &players)
{
	bool changed = false;
	std::vector<u16> named;
	for (const Named &n : players) {
		// put stands left of the || so that it runs for every entry; the other way round, the
		// first change would skip the rest.
		changed = put(server, n.id, n.name) || changed;
		named.push_back(n.id);
	}
	std::sort(named.begin(), named.end());
	for (std::map<u16, RemotePlayer>::iterator i = m_players.begin(); i != m_players.end();) {
		if (i->second.server == server && !std::binary_search(named.begin(), named.end(), i->first)) {
			i = m_players.erase(i);
			changed = true;
		} else {
			i++;
		}
	}
	return changed;
}

bool RemotePlayers::removeServer(const std::string &server)
{
	// An empty roster names nobody, so each entry of server is erased.
	return replaceRoster(server, {});
}

bool RemotePlayers::setPosition(const std::string &server, u16 id, v3f position, v3f speed)
{
	std::map<u16, RemotePlayer>::iterator i = m_players.find(id);
	if (i == m_players.end() || i->second.server != server)
		return false;
	i->second.position = position;
	i->second.speed = speed;
	// Read before the flag is set, so true comes back only for the first position of an entry.
	bool first = !i->second.placed;
	i->second.placed = true;
	return first;
}

bool RemotePlayers::nameTaken(const std::string &name) const
{
	for (const std::pair<const u16, RemotePlayer> &p : m_players)
		if (p.second.name == name)
			return true;
	return false;
}

const RemotePlayer *RemotePlayers::find(u16 id) const
{
	std::map<u16, RemotePlayer>::const_iterator i = m_players.find(id);
	return i == m_players.end() ? NULL : &i->second;
}

std::vector<std::pair<u16, std::string>> RemotePlayers::named(const std::string &name) const
{
	std::string folded = foldedOrSame(name);
	std::vector<std::pair<u16, std::string>> out;
	for (const std::pair<const u16, RemotePlayer> &p : m_players)
		if (foldedOrSame(p.second.name) == folded || playerNameMatches(p.second.name.c_str(), name))
			out.push_back(std::make_pair(p.first, p.second.server));
	return out;
}

std::vector<size_t> nearestListed(const std::vector<v3f> &positions, v3f at, size_t most)
{
	std::vector<size_t> order(positions.size());
	for (size_t i = 0; i < order.size(); i++)
		order[i] = i;
	// Past this return most is below the size, so order.begin() + most stays inside the range.
	if (order.size() <= most)
		return order;
	std::vector<f32> distance(positions.size());
	for (size_t i = 0; i < positions.size(); i++)
		distance[i] = positions[i].getDistanceFromSQ(at);
	// Squared distances order the same as real ones. The index settles ties: squared distances 4,
	// 1, 4 with most 2 choose 1 and 0, returned as 0, 1.
	auto nearer = [&](size_t a, size_t b) {
		return distance[a] < distance[b] || (distance[a] == distance[b] && a < b);
	};
	std::nth_element(order.begin(), order.begin() + most, order.end(), nearer);
	order.resize(most);
	std::sort(order.begin(), order.end());
	return order;
}

std::string encodeChatBody(u16 sender, const std::string &text)
{
	std::string body(2, '\0');
	writeU16((u8 *)&body[0], sender);
	return body + text;
}

bool decodeChatBody(const std::string &body, u16 &sender, std::string &text)
{
	if (body.size() < 2)
		return false;
	sender = readU16((u8 *)const_cast<char *>(body.data()));
	text = body.substr(2);
	return true;
}

std::string encodeKeys(const std::vector<std::string> &keys)
{
	std::string body;
	for (const std::string &k : keys) {
		// Keys are a prefix and a name of at most 19 bytes, or an address.
		if (k.size() > 0xffff)
			continue;
		// The key "ab" becomes the bytes 00 02 61 62.
		u8 length[2];
		writeU16(length, (u16)k.size());
		body.append((const char *)length, 2);
		body += k;
	}
	return body;
}

bool decodeKeys(const std::string &body, std::vector<std::string> &keys)
{
	keys.clear();
	size_t at = 0;
	while (at < body.size()) {
		// at never passes the size, so the subtraction cannot wrap. On false, keys still holds
		// those read before the break.
		if (body.size() - at < 2)
			return false;
		u16 length = readU16((u8 *)const_cast<char *>(body.data()) + at);
		at += 2;
		if (body.size() - at < length)
			return false;
		keys.push_back(body.substr(at, length));
		at += length;
	}
	return true;
}

std::string encodeTimeBody(const ClusterTime &t)
{
	std::string body(7, '\0');
	writeU16((u8 *)&body[0], t.time);
	writeU32((u8 *)&body[2], t.day_length_s);
	body[6] = t.set_by_operator ? 1 : 0;
	return body;
}

bool decodeTimeBody(const std::string &body, ClusterTime &t)
{
	if (body.size() != 7)
		return false;
	u8 *b = (u8 *)const_cast<char *>(body.data());
	t.time = readU16(b);
	t.day_length_s = readU32(b + 2);
	t.set_by_operator = b[6] != 0;
	// t is already overwritten when this returns false, so use it only on true.
	return t.time < TIME_OF_DAY_UNITS && t.day_length_s > 0;
}

void AccountsInbox::give(Answer a)
{
	std::lock_guard<std::mutex> lock(mutex);
	answers.push_back(std::move(a));
	// Runs with the mutex held: wake must not call give or take on this inbox, or it would
	// deadlock.
	if (wake)
		wake();
}

std::vector<AccountsInbox::Answer> AccountsInbox::take()
{
	std::lock_guard<std::mutex> lock(mutex);
	std::vector<Answer> out;
	out.swap(answers);
	return out;
}
