#ifndef QUESTIONS_HEADER
#define QUESTIONS_HEADER

// The start-up questions on the console. They read whole lines from `in`
// (a missing line, at end of input, counts as an empty answer; a longer
// line is cut and its rest discarded) and write prompts and echoes to `out`.

#include "common_irrlicht.h"
#include <istream>
#include <ostream>

#define RESOLUTION_COUNT 8
// Width, height, fullscreen flag; rows are numbered from 1.
extern const u16 g_resolutions[RESOLUTION_COUNT][3];

#define DEFAULT_PORT 30000
#define DEFAULT_RESOLUTION 2

struct StartupAnswers
{
	bool dedicated = false;
	u16 port = DEFAULT_PORT;
	bool hosting = false;
	char connect_name[100] = {0};
	char playername[20] = {0}; // always zero-terminated; all 20 bytes go on the wire
	int resolution = DEFAULT_RESOLUTION; // row number, 1..RESOLUTION_COUNT
	u16 screenW() const { return g_resolutions[resolution - 1][0]; }
	u16 screenH() const { return g_resolutions[resolution - 1][1]; }
	bool fullscreen() const { return g_resolutions[resolution - 1][2] != 0; }
};

// Reads a line into buf (at most size-1 characters, zero-terminated).
void readAnswerLine(std::istream &in, char *buf, unsigned int size);

// Decimal like atoi (leading blanks and a sign, stops at the first
// non-digit, no digits give 0), truncated to 16 bits.
u16 parseU16Truncated(const char *s);

// Two empty lines, then the dedicated and port questions.
void askServerQuestions(std::istream &in, std::ostream &out, StartupAnswers &a);
// Address, player name and window resolution.
void askGameQuestions(std::istream &in, std::ostream &out, StartupAnswers &a);

#endif
