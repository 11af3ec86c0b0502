/*
 * Turns bytes from a descriptor into lines without blocking, and runs each line as a server
 * command. ConsoleInput gathers bytes in m_partial across calls, so a line may arrive in pieces
 * and is handed out once its end is there. runConsoleLine splits a line into a name and an
 * argument, finds the name in the table of consoleCommands and calls the row's function. The
 * functions act on the Server in the ConsoleContext and write their answers to its out stream.
 * Stopping is only a flag in that context, which the loop in runDedicatedServer reads.
 */
#include "console.h"
#include "server.h"
#include <cerrno>
#include <poll.h>
#include <unistd.h>

// A line longer than this is taken as it is when it fills the buffer.
#define CONSOLE_LINE_MAX 4096

namespace
{

// A server started with & from a shell shares the shell's terminal: a
// read there from the background would stop the whole process (SIGTTIN).
// The typed lines are the shell's then; they are read again once the
// server is brought to the foreground.
bool inBackgroundOf(int fd)
{
	// isatty comes first, so a pipe, a file or /dev/null never counts as background and is read in
	// every process group.
	return isatty(fd) && tcgetpgrp(fd) != getpgrp();
}

} // namespace

int ConsoleInput::waitFd() const
{
	// The terminal's foreground can change between two calls, so the answer is worked out anew
	// each time and not kept.
	return m_ended || inBackgroundOf(m_fd) ? -1 : m_fd;
}

std::vector<std::string> ConsoleInput::takeLines()
{
	std::vector<std::string> lines;
	// Leaves m_partial and m_ended alone: a line begun before the server went to the background
	// goes on when it is back.
	if (inBackgroundOf(m_fd))
		return lines;
	while (m_ended == false) {
		struct pollfd p = {m_fd, POLLIN, 0};
		// A timeout of 0 makes poll return at once; the read below is reached only when it will
		// not block the server's loop.
		int ready = poll(&p, 1, 0);
		if (ready < 0 && errno == EINTR)
			continue;
		// Nothing more for now. An unfinished line waits in m_partial for the next call.
		if (ready == 0)
			break;
		// POLLNVAL means the descriptor is not open. It counts as the end of input; otherwise each
		// call would try it again.
		if (ready < 0 || (p.revents & POLLNVAL)) {
			m_ended = true;
			break;
		}
		char buf[1024];
		ssize_t n = read(m_fd, buf, sizeof(buf));
		if (n < 0 && (errno == EINTR || errno == EAGAIN))
			continue;
		// 0 is the end of input. Other read errors end it as well, so that a broken descriptor is
		// not polled forever.
		if (n <= 0) {
			m_ended = true;
			break;
		}
		m_partial.append(buf, n);
		size_t start = 0;
		// start is always just past the last line end taken. With "a\r\nb" the line is "a", start
		// becomes 3 and "b" stays for later.
		for (size_t nl; (nl = m_partial.find('\n', start)) != std::string::npos; start = nl + 1) {
			std::string line = m_partial.substr(start, nl - start);
			if (!line.empty() && line.back() == '\r')
				line.pop_back();
			lines.push_back(line);
		}
		// Erased once after the loop, as the positions in it count from the front of m_partial.
		m_partial.erase(0, start);
		// Bounds the memory that input without line ends can take: below 4096 bytes before a read
		// plus at most 1024 from it, so 5119 at most. What follows of such a line comes out as a
		// further line.
		if (m_partial.size() >= CONSOLE_LINE_MAX) {
			lines.push_back(m_partial);
			m_partial.clear();
		}
	}
	// Happens once: with m_ended set and m_partial empty, later calls return no lines.
	if (m_ended && !m_partial.empty()) {
		lines.push_back(m_partial);
		m_partial.clear();
	}
	return lines;
}

namespace
{

void statusCommand(ConsoleContext &c, const std::string &)
{
	core::list<PlayerInfo> list = c.server.getPlayerInfo();
	printPlayerList(c.out, list);
	// Half a megabyte is added before the division, which rounds to the nearest MB: 1.5 MB shows
	// as 2, 1.4 MB as 1.
	c.out << "world: " << (c.server.worldDiskBytes() + (1 << 19)) / (1 << 20) << " MB in "
		  << c.server.worldStoreName() << std::endl;
	// The cluster's members as last read, this one with its counts of now.
	if (Cluster *cluster = c.server.cluster())
		for (const Cluster::Member &m : cluster->members()) {
			u32 players = m.self ? list.getSize() : m.players;
			u32 sectors = m.self ? cluster->heldSectors().size() : m.sectors;
			c.out << "server " << m.name << " " << m.address << ":" << m.port
				  << " players=" << players << " sectors=" << sectors << std::endl;
		}
}

void saveCommand(ConsoleContext &c, const std::string &)
{
	// A failed save is only reported; the exception must not leave the command, or it would end
	// the console loop and the server with it.
	try {
		c.server.saveMap();
	} catch (std::exception &e) {
		c.out << "ERROR: Saving the map failed: " << e.what() << std::endl;
	}
}

// The whole argument is the name, not just its first word, so a name with blanks in it can be
// given.
void kickCommand(ConsoleContext &c, const std::string &name)
{
	if (name.empty()) {
		c.out << "kick: a player name is needed (as status shows it)" << std::endl;
		return;
	}
	// The result is a list of peer ids and names, and each entry gets its own line below.
	std::vector<std::pair<u16, std::string> > kicked = c.server.kickPlayer(name);
	if (kicked.empty()) {
		c.out << "kick: no player named \"" << escapeName(name.c_str()) << "\"" << std::endl;
		return;
	}
	for (auto &k : kicked)
		c.out << "Kicked \"" << escapeName(k.second.c_str()) << "\" (peer " << k.first << ")"
			  << std::endl;
}

void sayCommand(ConsoleContext &c, const std::string &text)
{
	if (text.empty()) {
		c.out << "say: a text is needed" << std::endl;
		return;
	}
	// The text goes out as typed after the one blank behind the command: "say  hi" with two blanks
	// sends " hi".
	c.server.sayToAll(text);
}

// The first word of text and the rest after the blanks that follow it.
void firstWord(const std::string &text, std::string &word, std::string &rest)
{
	// For "  bob  too loud" start is 2, end 5 and more 7, giving "bob" and "too loud". Text
	// without a word gives two empty strings. text must not be the same string as word or rest:
	// word is written before rest is cut from text.
	size_t start = text.find_first_not_of(" \t");
	size_t end = start == std::string::npos ? start : text.find_first_of(" \t", start);
	word = start == std::string::npos ? "" : text.substr(start, end == std::string::npos ? end : end - start);
	size_t more = end == std::string::npos ? end : text.find_first_not_of(" \t", end);
	rest = more == std::string::npos ? "" : text.substr(more);
}

void banCommand(ConsoleContext &c, const std::string &argument)
{
	std::string target, reason;
	// Only the first word is the target; the rest is the reason, which may be empty.
	firstWord(argument, target, reason);
	if (target.empty()) {
		c.out << "ban: a player name or an address is needed" << std::endl;
		return;
	}
	c.out << c.server.ban(target, reason) << std::endl;
}

void unbanCommand(ConsoleContext &c, const std::string &argument)
{
	std::string target, rest;
	firstWord(argument, target, rest);
	if (target.empty()) {
		c.out << "unban: a name or an address is needed" << std::endl;
		return;
	}
	c.out << c.server.unban(target) << std::endl;
}

void operatorCommand(ConsoleContext &c, const std::string &argument, bool op)
{
	std::string name, rest;
	firstWord(argument, name, rest);
	if (name.empty()) {
		c.out << (op ? "op" : "deop") << ": a name is needed" << std::endl;
		return;
	}
	c.out << c.server.setOperator(name, op) << std::endl;
}

void opCommand(ConsoleContext &c, const std::string &argument)
{
	operatorCommand(c, argument, true);
}

void deopCommand(ConsoleContext &c, const std::string &argument)
{
	operatorCommand(c, argument, false);
}

void accountCommand(ConsoleContext &c, const std::string &argument)
{
	std::string verb, rest, name, password;
	firstWord(argument, verb, rest);
	// The password is everything after the name, blanks included: "add ann two words" sets "two
	// words".
	firstWord(rest, name, password);
	if (verb != "add" || name.empty() || password.empty()) {
		c.out << "account: account add NAME PASSWORD" << std::endl;
		return;
	}
	c.out << c.server.addAccount(name, password) << std::endl;
}

void accountsCommand(ConsoleContext &c, const std::string &)
{
	std::vector<std::string> lines = c.server.accountLines();
	c.out << "Accounts (" << lines.size() << "):" << std::endl;
	for (const std::string &l : lines)
		c.out << "  " << l << std::endl;
}

void stopCommand(ConsoleContext &c, const std::string &)
{
	c.out << "Stopping server and saving the map." << std::endl;
	// Only asks for the stop. The loop in runDedicatedServer then skips lines still waiting, stops
	// the server and makes the final save.
	c.stop_requested = true;
}

void helpCommand(ConsoleContext &c, const std::string &)
{
	c.out << "Commands:" << std::endl;
	for (const ConsoleCommand &cmd : consoleCommands()) {
		std::string usage = cmd.usage;
		// Pads the usage to 12 columns so the help texts line up. One of 12 or more characters
		// gets a single blank: "account add NAME PASSWORD" has 25 and becomes 26.
		usage.resize(usage.size() < 12 ? 12 : usage.size() + 1, ' ');
		c.out << "  " << usage << cmd.help << std::endl;
	}
}

} // namespace

const std::vector<ConsoleCommand> &consoleCommands()
{
	// Built on the first call and kept until the program ends, so the returned reference stays
	// valid. The order here is the order help prints, and names must differ, since runConsoleLine
	// takes the first match.
	static const std::vector<ConsoleCommand> commands = {
		{"status", "status", "list the players", statusCommand},
		{"save", "save", "save the changed parts of the world now", saveCommand},
		{"kick", "kick NAME", "disconnect the player NAME", kickCommand},
		{"say", "say TEXT", "send TEXT to every player's chat as the server", sayCommand},
		{"ban", "ban NAME [REASON]", "ban a player's name and the address it plays from (or an "
				"address a.b.c.d) and send away who matches", banCommand},
		{"unban", "unban NAME", "lift the ban of a name or an address", unbanCommand},
		{"op", "op NAME", "make NAME an operator (with --accounts)", opCommand},
		{"deop", "deop NAME", "NAME is no longer an operator", deopCommand},
		{"account", "account add NAME PASSWORD", "create the account NAME, or set its password",
				accountCommand},
		{"accounts", "accounts", "list the accounts", accountsCommand},
		{"stop", "stop", "save and stop the server (as SIGTERM does)", stopCommand},
		{"help", "help", "list the commands", helpCommand},
	};
	return commands;
}

void runConsoleLine(ConsoleContext &c, const std::string &line)
{
	size_t start = line.find_first_not_of(" \t");
	if (start == std::string::npos)
		return;
	size_t end = line.find_first_of(" \t", start);
	std::string name = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
	// Just one blank is cut off; commands that want single words skip further blanks with
	// firstWord.
	std::string argument = end == std::string::npos ? "" : line.substr(end + 1);
	for (const ConsoleCommand &cmd : consoleCommands()) {
		// The whole name has to match, in the same case: "Stop" or "sto" is an unknown command.
		if (name == cmd.name) {
			cmd.run(c, argument);
			return;
		}
	}
	c.out << "Unknown command \"" << escapeName(name.c_str()) << "\"; help lists the commands"
		  << std::endl;
}
