// The chat's commands and the operators' actions shared with the console.

#include "server.h"
#include "accounts.h"
#include "debug.h"
#include "player.h"
#include <arpa/inet.h>
#include <sstream>

namespace
{

// Stands in when the operator gives no reason; banLocked both stores it and shows it to those sent
// away.
const char *const DEFAULT_BAN_REASON = "no reason given.";

bool isAddressText(const std::string &s)
{
	struct in_addr a;
	return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

// The first word and the rest after the blanks that follow it.
void splitWord(const std::string &text, std::string &word, std::string &rest)
{
	// Only the space character separates; a tab stays part of the word. Text that is empty or all
	// spaces clears both outputs, which the callers detect with name.empty().
	size_t start = text.find_first_not_of(' ');
	if (start == std::string::npos) {
		word.clear();
		rest.clear();
		return;
	}
	size_t end = text.find(' ', start);
	word = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
	// Blanks between the word and the rest are dropped, those inside the rest are kept: "/kick
	// Bob  too  loud" gives "/kick" and "Bob  too  loud", and a second split gives "Bob" and "too
	// loud".
	size_t more = end == std::string::npos ? std::string::npos : text.find_first_not_of(' ', end);
	rest = more == std::string::npos ? "" : text.substr(more);
}

} // namespace

struct ChatCommand
{
	const char *name;  // with its slash
	const char *usage; // as /help lists it
	// Checked in runChatCommand before run is called. The handlers don't check it themselves, so a
	// call that bypasses runChatCommand bypasses the permission too.
	bool operators_only;
	// argument: the text after the command and its blanks
	void (*run)(Server &s, u16 peer_id, Player *player, const std::string &argument);
};

// The commands, in the order /help lists them. Kept here rather than in the
// header: only runChatCommand reads them.
struct ServerChatCommands
{
	static void help(Server &s, u16 peer_id, Player *player, const std::string &);
	static void who(Server &s, u16 peer_id, Player *player, const std::string &);
	static void me(Server &s, u16 peer_id, Player *player, const std::string &text);
	static void kick(Server &s, u16 peer_id, Player *player, const std::string &argument);
	static void ban(Server &s, u16 peer_id, Player *player, const std::string &argument);
	static void unban(Server &s, u16 peer_id, Player *player, const std::string &argument);
	static void op(Server &s, u16 peer_id, Player *player, const std::string &argument);
	static void deop(Server &s, u16 peer_id, Player *player, const std::string &argument);
	static void say(Server &s, u16 peer_id, Player *player, const std::string &text);
	static const std::vector<ChatCommand> &table();
};

const std::vector<ChatCommand> &ServerChatCommands::table()
{
	// Built on the first call and shared afterwards. help compares element addresses with the
	// table's last one, so this has to stay one vector returned by reference.
	static const std::vector<ChatCommand> commands = {
		{"/help", "/help", false, help},
		{"/who", "/who", false, who},
		{"/me", "/me TEXT", false, me},
		{"/kick", "/kick NAME [REASON]", true, kick},
		{"/ban", "/ban NAME [REASON]", true, ban},
		{"/unban", "/unban NAME", true, unban},
		{"/op", "/op NAME", true, op},
		{"/deop", "/deop NAME", true, deop},
		{"/say", "/say TEXT", true, say},
	};
	return commands;
}

// The first word must equal a table name exactly, slash and letter case included. No lock is taken
// here, yet the handlers read m_env and call the Locked methods, so m_env_mutex has to be held by
// the caller. player is dereferenced at once and must not be null.
void Server::runChatCommand(u16 peer_id, Player *player, const std::string &line)
{
	std::string name, argument;
	splitWord(line, name, argument);
	dout_server << escapeName(player->getName()) << " runs: " << line << std::endl;
	for (const ChatCommand &c : ServerChatCommands::table()) {
		if (name != c.name)
			continue;
		if (c.operators_only && !isOperator(player->getName())) {
			sayTo(peer_id, std::string("You may not use ") + c.name + ".");
			return;
		}
		c.run(*this, peer_id, player, argument);
		return;
	}
	sayTo(peer_id, "Unknown command: " + name);
}

void ServerChatCommands::help(Server &s, u16 peer_id, Player *player, const std::string &)
{
	bool op = s.isOperator(player->getName());
	std::string text = "Commands:";
	for (const ChatCommand &c : table())
		if (op || !c.operators_only)
			text += std::string(" ") + c.usage + (&c == &table().back() ? "" : ",");
	// Each usage but the table's last brings its own comma. For someone who is no operator the
	// last entry, /say, is skipped, so the text would end as "/me TEXT," without this.
	if (text.back() == ',')
		text.pop_back();
	s.sayTo(peer_id, text);
}

void ServerChatCommands::who(Server &s, u16 peer_id, Player *, const std::string &)
{
	core::list<Player *> players = s.m_env.getPlayers();
	std::string names;
	for (core::list<Player *>::Iterator i = players.begin(); i != players.end(); i++)
		names += (names.empty() ? "" : ", ") + std::string((*i)->getName());
	// Then the cluster's other servers' players.
	std::vector<std::string> elsewhere = s.clusterPlayerNames();
	for (const std::string &n : elsewhere)
		names += (names.empty() ? "" : ", ") + n;
	s.sayTo(peer_id, "Players (" + std::to_string(players.size() + elsewhere.size()) + "): " + names);
}

void ServerChatCommands::me(Server &s, u16 peer_id, Player *player, const std::string &text)
{
	if (text.empty()) {
		s.sayTo(peer_id, "Usage: /me TEXT");
		return;
	}
	// Sanitized after joining, so the name and the typed text are both covered, and the log gets
	// the same line as the players.
	std::string line = chatTextSanitized(std::string("* ") + player->getName() + " " + text);
	dout_server << "server: " << line << std::endl;
	s.sendChatToAll(0, line);
}

// The name is a single word here: one containing a space cannot be given, as its second half would
// become the reason.
void ServerChatCommands::kick(Server &s, u16 peer_id, Player *, const std::string &argument)
{
	std::string name, reason;
	splitWord(argument, name, reason);
	if (name.empty()) {
		s.sayTo(peer_id, "Usage: /kick NAME [REASON]");
		return;
	}
	std::vector<u16> ids = s.playersNamed(name);
	// Those of the cluster's other servers go through their servers.
	bool elsewhere = !s.kickClusterPlayers(name, reason).empty();
	// The other servers have already been asked by now, whatever was found here, so a name present
	// on both sides is kicked on both. The error is given only if neither side had a match.
	if (ids.empty() && !elsewhere) {
		s.sayTo(peer_id, "No player named " + name + ".");
		return;
	}
	for (u16 id : ids)
		s.disconnectPeer(id, reason.empty() ? KICK_REASON : reason);
	s.sayTo(peer_id, "Kicked " + name + ".");
}

void ServerChatCommands::ban(Server &s, u16 peer_id, Player *, const std::string &argument)
{
	std::string name, reason;
	splitWord(argument, name, reason);
	if (name.empty()) {
		s.sayTo(peer_id, "Usage: /ban NAME [REASON]");
		return;
	}
	s.sayTo(peer_id, s.banLocked(name, reason));
}

void ServerChatCommands::unban(Server &s, u16 peer_id, Player *, const std::string &argument)
{
	std::string name, rest;
	// Anything after the name is ignored: "/unban Bob please" unbans Bob.
	splitWord(argument, name, rest);
	if (name.empty()) {
		s.sayTo(peer_id, "Usage: /unban NAME");
		return;
	}
	s.sayTo(peer_id, s.unbanLocked(name));
}

void ServerChatCommands::op(Server &s, u16 peer_id, Player *, const std::string &argument)
{
	std::string name, rest;
	splitWord(argument, name, rest);
	s.sayTo(peer_id, name.empty() ? "Usage: /op NAME" : s.setOperatorLocked(name, true));
}

void ServerChatCommands::deop(Server &s, u16 peer_id, Player *, const std::string &argument)
{
	std::string name, rest;
	splitWord(argument, name, rest);
	s.sayTo(peer_id, name.empty() ? "Usage: /deop NAME" : s.setOperatorLocked(name, false));
}

// Unlike /me, this puts no player name in front, so the text reaches everybody as typed apart from
// the sanitizing.
void ServerChatCommands::say(Server &s, u16 peer_id, Player *, const std::string &text)
{
	if (text.empty()) {
		s.sayTo(peer_id, "Usage: /say TEXT");
		return;
	}
	std::string line = chatTextSanitized(text);
	dout_server << "server: " << line << std::endl;
	s.sendChatToAll(0, line);
}

std::string hostText(const Address &a)
{
	unsigned int ip = a.getAddress();
	return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xff) + "."
			+ std::to_string((ip >> 8) & 0xff) + "." + std::to_string(ip & 0xff);
}

void Server::sayTo(u16 peer_id, const std::string &text)
{
	// Sanitizing happens here, so callers may pass text that echoes what a player typed, such as
	// an unknown command's name.
	m_con.Send(peer_id, GAME_CHANNEL_MAIN, ToClientChatMessage(0, chatTextSanitized(text)).encode(),
			true);
}

bool Server::isOperator(const std::string &name)
{
	// Without accounts a name proves nothing.
	return m_accounts && isOperatorName(name);
}

// More than one peer can match, since either the folded names are equal or playerNameMatches
// accepts the pair. Kicks, bans and the takeover of an earlier login in admitLogin all rely on
// this, so a looser match would disconnect more people in each of them.
std::vector<u16> Server::playersNamed(const std::string &name)
{
	std::string folded = foldedOrSame(name);
	std::vector<u16> ids;
	core::list<Player *> players = m_env.getPlayers();
	for (core::list<Player *>::Iterator i = players.begin(); i != players.end(); i++)
		if (foldedOrSame((*i)->getName()) == folded || playerNameMatches((*i)->getName(), name))
			ids.push_back((*i)->peer_id);
	return ids;
}

void Server::setOperators(const std::vector<std::string> &names)
{
	// Replaces the former list. The names are folded on entry because isOperatorName and
	// setOperatorLocked compare them with an already folded name.
	m_option_operators.clear();
	for (const std::string &n : names)
		m_option_operators.push_back(foldedOrSame(n));
}

// Needs m_env_mutex held and, as it disconnects peers, the network thread; ban() arranges both for
// other threads.
std::string Server::banLocked(const std::string &target, const std::string &reason_given)
{
	std::string reason = reason_given.empty() ? DEFAULT_BAN_REASON : reason_given;
	AccountBook book(serverMap().metadata());
	// Peers are only collected at first and disconnected after the loops, so the player list is
	// not changed while it is being walked.
	std::vector<u16> gone;
	if (isAddressText(target)) {
		book.ban("", target, reason);
		core::list<Player *> players = m_env.getPlayers();
		for (core::list<Player *>::Iterator i = players.begin(); i != players.end(); i++) {
			con::Peer *peer = m_con.GetPeerNoEx((*i)->peer_id);
			if (peer != NULL && hostText(peer->address) == target)
				gone.push_back(peer->id);
		}
	} else {
		// The address it plays from now, else the one its account last
		// joined from; a name never seen is banned alone.
		std::string address;
		gone = playersNamed(target);
		// Only the first match supplies the address. If peers 4 and 9 both match, peer 4's address
		// goes into the ban, but both are sent away. Without a live peer the account's last
		// address is tried.
		con::Peer *peer = gone.empty() ? NULL : m_con.GetPeerNoEx(gone[0]);
		AccountBook::Account account;
		if (peer != NULL)
			address = hostText(peer->address);
		else if (book.find(target, account))
			address = account.last_address;
		book.ban(target, address, reason);
	}
	// The ban is in the book and saved before anyone is disconnected, so it already stands if one
	// of them reconnects at once.
	saveAccounts();
	for (u16 id : gone)
		disconnectPeer(id, BANNED_PREFIX + reason);
	dout_server << "Server: banned " << escapeName(target.c_str()) << ": " << reason << std::endl;
	return "Banned " + target + ".";
}

std::string Server::unbanLocked(const std::string &target)
{
	// Nothing is saved when the book had no such ban, as nothing changed.
	if (!AccountBook(serverMap().metadata()).unban(target))
		return target + " is not banned.";
	saveAccounts();
	return "Unbanned " + target + ".";
}

std::string Server::setOperatorLocked(const std::string &name, bool op)
{
	AccountBook(serverMap().metadata()).setOperator(name, op);
	saveAccounts();
	if (!op) {
		// Clearing the book's mark doesn't touch the option list, which isOperatorName consults
		// first. Such a name keeps its rights, and the answer has to say so.
		for (const std::string &o : m_option_operators)
			if (o == foldedOrSame(name))
				return name + " stays an operator: --operators names it.";
		return name + " is no longer an operator.";
	}
	return name + " is an operator now.";
}

std::string Server::ban(const std::string &target, const std::string &reason)
{
	// It sends away whoever matches: on the network thread.
	std::string answer;
	// The lock is taken inside the call, on the thread that runs it; holding it while waiting
	// could block that thread. answer is captured by reference and read right afterwards, so call
	// must not return before the lambda has finished.
	m_commands.call([&]() {
		JMutexAutoLock envlock(m_env_mutex);
		answer = banLocked(target, reason);
		publishPlayerList();
	});
	return answer;
}

std::string Server::unban(const std::string &target)
{
	// Nobody is disconnected by this, so the lock is enough and the work stays on the calling
	// thread.
	JMutexAutoLock envlock(m_env_mutex);
	return unbanLocked(target);
}

std::string Server::setOperator(const std::string &name, bool op)
{
	JMutexAutoLock envlock(m_env_mutex);
	return setOperatorLocked(name, op);
}

std::string Server::addAccount(const std::string &name, const std::string &password)
{
	std::string folded;
	// The limit counts bytes, not characters, and leaves room for the terminator in the
	// char[PLAYERNAME_SIZE] buffer handleLogin uses. folded itself is not used further; the call
	// serves as the validity test.
	if (!foldName(name, folded) || name.size() > PLAYERNAME_SIZE - 1)
		return "account: \"" + escapeName(name.c_str()) + "\" cannot be a name (1 to "
				+ std::to_string(PLAYERNAME_SIZE - 1) + " bytes of UTF-8)";
	if (password.empty())
		return "account: a password is needed";
	// Made before the lock is taken, so the game is not held up while it is computed.
	std::string verifier = makeVerifier(password);
	if (verifier.empty())
		return "account: not enough memory to make the verifier";
	JMutexAutoLock envlock(m_env_mutex);
	AccountBook book(serverMap().metadata());
	AccountBook::Account account;
	// For an existing account find fills in the whole record, so putting it back changes the
	// verifier and keeps the rest, including the name's stored spelling.
	bool replaced = book.find(name, account);
	account.verifier = verifier;
	account.name = replaced ? account.name : name;
	book.put(account);
	saveAccounts();
	return (replaced ? "Changed the password of " : "Added the account ") + account.name + ".";
}

std::vector<std::string> Server::accountLines()
{
	JMutexAutoLock envlock(m_env_mutex);
	AccountBook book(serverMap().metadata());
	std::vector<std::string> lines;
	for (const AccountBook::Account &a : book.all()) {
		std::string reason;
		std::string line = escapeName(a.name.c_str());
		// Asks isOperatorName rather than isOperator, so the mark doesn't depend on whether
		// accounts are switched on.
		if (isOperatorName(a.name))
			line += " (operator)";
		if (book.banned(a.name, "", reason))
			line += " (banned)";
		lines.push_back(line);
	}
	return lines;
}
