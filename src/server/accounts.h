#ifndef ACCOUNTS_HEADER
#define ACCOUNTS_HEADER

// Accounts, operators and bans of a world, kept in its metadata:
//   account.<folded name>      verifier, LF, the name as registered, LF, the
//                              address it last joined from (a.b.c.d)
//   op.<folded name>           the name (an operator made on the console or
//                              in the game; --operators adds more)
//   ban.<folded name>          the address banned with it ("" for none), LF,
//                              the reason
//   ban_address.<a.b.c.d>      the name banned with it ("" for none), LF,
//                              the reason
// Names are compared folded (foldName), so look-alike names are one.

#include "worldmeta.h"
#include <string>
#include <vector>

// The case fold of a name's NFKC form (utf8proc). False, leaving folded
// empty, for text that is not valid UTF-8 or folds to nothing.
bool foldName(const std::string &name, std::string &folded);
// The same for matching: a name that does not fold is taken as it is.
std::string foldedOrSame(const std::string &name);

// Works on the metadata it is given; the caller holds what guards it (the
// server's m_env_mutex) and saves it.
class AccountBook
{
public:
	explicit AccountBook(WorldMetadata &meta) : m_meta(meta) {}

	struct Account
	{
		std::string verifier; // crypto_pwhash_str output
		std::string name;     // as registered
		std::string last_address;
	};
	bool find(const std::string &name, Account &out) const;
	void put(const Account &account);
	// Every account, in the order of their folded names.
	std::vector<Account> all() const;

	bool isOperator(const std::string &name) const;
	void setOperator(const std::string &name, bool op);

	// Bans a name, an address or both (either may be ""); a later ban of
	// the same name or address replaces the earlier one.
	void ban(const std::string &name, const std::string &address, const std::string &reason);
	// Whether a newcomer of that name from that address is banned, and why.
	bool banned(const std::string &name, const std::string &address, std::string &reason) const;
	// Lifts the ban of a name (and of the address banned with it) or of an
	// address (and of the name banned with it); false when there was none.
	bool unban(const std::string &name_or_address);

private:
	WorldMetadata &m_meta;
};

// Argon2id verifiers (libsodium's crypto_pwhash_str, interactive limits):
// about 0.1 s and 64 MiB each, never on the network thread. makeVerifier
// returns "" when the system lacks the memory.
std::string makeVerifier(const std::string &password);
bool verifierMatches(const std::string &verifier, const std::string &password);

#endif
