/*
 * Turns player records into console text. The names printed go through escapeName, and
 * playerNameMatches compares with the same form, so a name copied from the console still matches.
 */
#include "playerinfo.h"
#include <cstring>

PlayerInfo::PlayerInfo() : id(0), position(0, 0, 0), address(), avg_rtt(0)
{
	memset(name, 0, sizeof(name));
}

std::string escapeName(const char *name)
{
	static const char hex[] = "0123456789abcdef";
	std::string out;
	// Unsigned, so that a byte from 0x80 up gives a hex index of 8 to 15, not a negative one.
	for (const unsigned char *c = (const unsigned char *)name; *c != 0; c++) {
		if (*c >= 0x20 && *c < 0x7f && *c != '\\') {
			out += (char)*c;
		} else {
			out += "\\x";
			out += hex[*c >> 4];
			out += hex[*c & 0xf];
		}
	}
	return out;
}

bool playerNameMatches(const char *player_name, const std::string &typed)
{
	return typed == player_name || typed == escapeName(player_name);
}

void PlayerInfo::PrintLine(std::ostream *s)
{
	char safe_name[PLAYERNAME_SIZE];
	memcpy(safe_name, name, PLAYERNAME_SIZE);
	// escapeName reads up to a zero byte, so a name filling the array must end here.
	safe_name[PLAYERNAME_SIZE - 1] = 0;
	(*s) << id << ": \"" << escapeName(safe_name) << "\" (" << position.X << ","
		 << position.Y << "," << position.Z << ") ";
	address.print(s);
	(*s) << " avg_rtt=" << avg_rtt << std::endl;
}

u32 PIChecksum(core::list<PlayerInfo> &l)
{
	u32 checksum = 1;
	u32 a = 10;
	for (core::list<PlayerInfo>::Iterator i = l.begin(); i != l.end(); i++) {
		// The growing weight makes order count; the + 1 makes a first id of 0 add 10, not nothing.
		checksum += a * ((u32)i->id + 1);
		checksum ^= 0x435aafcd;
		a *= 10;
	}
	return checksum;
}

void printPlayerList(std::ostream &out, core::list<PlayerInfo> &list)
{
	out << "Player info:" << std::endl;
	for (core::list<PlayerInfo>::Iterator i = list.begin(); i != list.end(); i++)
		i->PrintLine(&out);
}

