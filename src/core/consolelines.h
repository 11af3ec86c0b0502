#ifndef CONSOLELINES_HEADER
#define CONSOLELINES_HEADER

// Standard output for a console that may stop reading (a stopped terminal,
// a full pipe): the lines of every thread go out whole (LineBuf) to a queue
// that a writer thread of its own empties into the descriptor, so a console
// that stops reading holds up that thread alone, never the server's. Over
// CONSOLE_QUEUE_MAX_BYTES waiting, lines are dropped; once the console reads
// again, a line says how many.

#include "debug.h"
#include <memory>
#include <ostream>

class ConsoleLines : public LineBuf
{
public:
	// Lines written to out go to fd from now on.
	ConsoleLines(std::ostream &out, int fd);
	// Gives out its own buffer back after the queued lines were written, or
	// after at most CONSOLE_FINISH_WAIT_S without the console reading any
	// (what is left then is lost).
	~ConsoleLines();
	ConsoleLines(const ConsoleLines &) = delete;
	ConsoleLines &operator=(const ConsoleLines &) = delete;

	struct Queue; // shared with the writer thread, which may outlive us

protected:
	void emitLine(const std::string &line) override;

private:
	std::ostream &m_out;
	std::streambuf *m_old;
	std::shared_ptr<Queue> m_queue;
};

#endif
