/*
 * Asks for the start-up settings on a console and leaves usable values in a StartupAnswers.
 * Answers pass through readAnswerLine into fixed buffers, numbers go on through parseU16Truncated,
 * and the value taken is echoed after "->". Both question functions read the same stream in turn,
 * so the order of the questions is also the order in which piped answers must come.
 */
#include "questions.h"
#include "utility.h"
#include <cstring>
#include <string>

const u16 g_resolutions[RESOLUTION_COUNT][3] = {
	{640, 480, 0},
	{800, 600, 0},
	{1024, 768, 0},
	{1280, 1024, 0},
	{640, 480, 1},
	{800, 600, 1},
	{1024, 768, 1},
	{1280, 1024, 1},
};

void readAnswerLine(std::istream &in, char *buf, unsigned int size)
{
	std::string line;
	if (!std::getline(in, line))
		line.clear();
	// Clearing the whole buffer ends the text and leaves no old bytes after it, which playername
	// needs because all its bytes are sent.
	memset(buf, 0, size);
	memcpy(buf, line.data(), utf8CutLength(line.data(), line.size(), size - 1));
}

u16 parseU16Truncated(const char *s)
{
	while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
		s++;
	bool negative = false;
	if (*s == '+' || *s == '-') {
		negative = (*s == '-');
		s++;
	}
	// Accumulating modulo 2^16 gives the exact value's low 16 bits with no
	// overflow on long input.
	u16 v = 0;
	while (*s >= '0' && *s <= '9') {
		// "65537" goes from 6553 to 65537, which is stored as 1.
		v = (u16)(v * 10 + (*s - '0'));
		s++;
	}
	// Negation wraps too: "-1" gives 65535.
	return negative ? (u16)(0 - v) : v;
}

static void printResolution(std::ostream &out, int row)
{
	const u16 *r = g_resolutions[row - 1];
	out << row << ": " << r[0] << "x" << r[1] << (r[2] ? " fullscreen" : " windowed");
}

void askServerQuestions(std::istream &in, std::ostream &out, StartupAnswers &a)
{
	char templine[100];

	out << std::endl << std::endl;

	out << "Dedicated server? [y = yes]: ";
	readAnswerLine(in, templine, sizeof(templine));
	a.dedicated = (templine[0] == 'y');
	out << (a.dedicated ? "-> yes" : "-> no") << std::endl;

	out << "Port [empty=30000]: ";
	readAnswerLine(in, templine, sizeof(templine));
	// The default stands for an empty line alone; "abc" is parsed and gives 0.
	a.port = (templine[0] == 0) ? DEFAULT_PORT : parseU16Truncated(templine);
	out << "-> " << a.port << std::endl;
}

void askGameQuestions(std::istream &in, std::ostream &out, StartupAnswers &a)
{
	char templine[100];

	out << "Address to connect to [empty = host a game]: ";
	readAnswerLine(in, a.connect_name, sizeof(a.connect_name));
	if (a.connect_name[0] == 0) {
		a.hosting = true;
		strcpy(a.connect_name, "127.0.0.1");
		out << "-> hosting" << std::endl;
	} else {
		a.hosting = false;
		out << "-> " << a.connect_name << std::endl;
	}

	out << "Name of player: ";
	readAnswerLine(in, a.playername, sizeof(a.playername));
	out << "-> \"" << a.playername << "\"" << std::endl;

	for (int row = 1; row <= RESOLUTION_COUNT; row++) {
		printResolution(out, row);
		out << std::endl;
	}

	out << "Select a window resolution number [empty = 2]: ";
	readAnswerLine(in, templine, sizeof(templine));
	int row = DEFAULT_RESOLUTION;
	if (templine[0] != 0) {
		row = parseU16Truncated(templine);
		// Keeps the row inside g_resolutions, which is read at row - 1: "0", "9" and "abc" all
		// select row 2.
		if (row == 0 || row > RESOLUTION_COUNT)
			row = DEFAULT_RESOLUTION;
	}
	a.resolution = row;
	out << "-> ";
	printResolution(out, row);
	out << std::endl;
}
