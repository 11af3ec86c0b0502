#ifndef CONSOLE_HEADER
#define CONSOLE_HEADER

// The dedicated server's console: one command per line of standard input.
// To add a command: one row in the table in console.cpp (name, usage, help
// line, function).

#include "common_irrlicht.h"
#include "playerinfo.h"
#include <ostream>
#include <string>
#include <vector>

class Server;

// Lines from a descriptor, read without blocking whenever asked. End of
// input (or a descriptor that is not open) is remembered and ends nothing
// else: a service manager gives the server /dev/null.
class ConsoleInput
{
public:
	explicit ConsoleInput(int fd) : m_fd(fd) {}
	// The complete lines that have arrived, without their line ends; at end
	// of input an unterminated last line too.
	std::vector<std::string> takeLines();
	bool ended() const { return m_ended; }
	// The descriptor to wait on for the next lines, or -1 while nothing
	// can be read: at the end of input, or from a terminal whose
	// foreground is another process group (see takeLines).
	int waitFd() const;

private:
	int m_fd;
	bool m_ended = false;
	std::string m_partial;
};

struct ConsoleContext
{
	Server &server;
	std::ostream &out;
	bool stop_requested = false;
};

struct ConsoleCommand
{
	const char *name;
	const char *usage; // as the help shows it
	const char *help;
	// argument: the rest of the line after the name and one blank
	void (*run)(ConsoleContext &c, const std::string &argument);
};

const std::vector<ConsoleCommand> &consoleCommands();

// Runs one typed line; an empty line does nothing.
void runConsoleLine(ConsoleContext &c, const std::string &line);


#endif
