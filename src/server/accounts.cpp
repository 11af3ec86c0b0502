/*
 * Stores accounts, operators and bans as text in m_meta, and makes and checks password verifiers.
 * Names go through foldedOrSame before they become part of a key, so spellings that fold alike
 * share one record. A ban writes up to two records, one by name and one by address, each holding
 * the other's key half so that unban can lift both from either.
 */
#include "accounts.h"
#include <arpa/inet.h>
#include <sodium.h>
#include <utf8proc.h>
#include <cstdlib>

static const char *const ACCOUNT_PREFIX = "account.";
static const char *const OP_PREFIX = "op.";
static const char *const BAN_NAME_PREFIX = "ban.";
static const char *const BAN_ADDRESS_PREFIX = "ban_address.";

static std::string utf8procMap(const std::string &s, int options)
{
	utf8proc_uint8_t *out = NULL;
	utf8proc_ssize_t n = utf8proc_map((const utf8proc_uint8_t *)s.data(), s.size(), &out,
			(utf8proc_option_t)(options | UTF8PROC_STABLE));
	// A negative length means an error such as invalid UTF-8; callers see it as an empty string.
	if (n < 0)
		return std::string();
	std::string r((const char *)out, n);
	free(out);
	return r;
}

// Names that differ only in case or letter width fold alike: "ALICE" becomes "alice". folded is
// cleared first, so it must not be the same string as name; it is empty on failure.
bool foldName(const std::string &name, std::string &folded)
{
	folded.clear();
	if (name.empty() || name.find('\0') != std::string::npos)
		return false;
	std::string nfkc = utf8procMap(name, UTF8PROC_COMPAT | UTF8PROC_COMPOSE);
	if (nfkc.empty())
		return false;
	folded = utf8procMap(nfkc, UTF8PROC_COMPAT | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD);
	return !folded.empty();
}

std::string foldedOrSame(const std::string &name)
{
	std::string folded;
	return foldName(name, folded) ? folded : name;
}

// The fields of a value, split at line feeds; missing ones are "".
static std::vector<std::string> fields(const std::string &value, size_t count)
{
	std::vector<std::string> out;
	size_t start = 0;
	// Stops one short of count, so the last field keeps any further line feeds: a ban reason of
	// two lines comes back whole.
	while (out.size() + 1 < count) {
		size_t lf = value.find('\n', start);
		if (lf == std::string::npos)
			break;
		out.push_back(value.substr(start, lf - start));
		start = lf + 1;
	}
	out.push_back(start <= value.size() ? value.substr(start) : "");
	out.resize(count);
	return out;
}

static bool isAddress(const std::string &s)
{
	struct in_addr a;
	return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

bool AccountBook::find(const std::string &name, Account &out) const
{
	std::string key = ACCOUNT_PREFIX + foldedOrSame(name);
	if (!m_meta.has(key))
		return false;
	std::vector<std::string> f = fields(m_meta.get(key), 3);
	out.verifier = f[0];
	out.name = f[1];
	out.last_address = f[2];
	return true;
}

void AccountBook::put(const Account &a)
{
	// A line feed in the verifier or the name would shift the fields that find reads back.
	m_meta.set(ACCOUNT_PREFIX + foldedOrSame(a.name),
			a.verifier + "\n" + a.name + "\n" + a.last_address);
}

std::vector<AccountBook::Account> AccountBook::all() const
{
	std::vector<Account> out;
	for (const std::string &key : m_meta.keysWithPrefix(ACCOUNT_PREFIX)) {
		std::vector<std::string> f = fields(m_meta.get(key), 3);
		out.push_back(Account{f[0], f[1], f[2]});
	}
	return out;
}

bool AccountBook::isOperator(const std::string &name) const
{
	return m_meta.has(OP_PREFIX + foldedOrSame(name));
}

void AccountBook::setOperator(const std::string &name, bool op)
{
	if (op)
		m_meta.set(OP_PREFIX + foldedOrSame(name), name);
	else
		m_meta.erase(OP_PREFIX + foldedOrSame(name));
}

void AccountBook::ban(const std::string &name, const std::string &address,
		const std::string &reason)
{
	if (!name.empty())
		m_meta.set(BAN_NAME_PREFIX + foldedOrSame(name), address + "\n" + reason);
	if (!address.empty())
		m_meta.set(BAN_ADDRESS_PREFIX + address, name + "\n" + reason);
}

bool AccountBook::banned(const std::string &name, const std::string &address,
		std::string &reason) const
{
	std::string by_name = BAN_NAME_PREFIX + foldedOrSame(name);
	// The name's record is looked at first and its reason wins when both exist; reason is left
	// alone when neither does.
	if (!name.empty() && m_meta.has(by_name)) {
		reason = fields(m_meta.get(by_name), 2)[1];
		return true;
	}
	std::string by_address = BAN_ADDRESS_PREFIX + address;
	if (!address.empty() && m_meta.has(by_address)) {
		reason = fields(m_meta.get(by_address), 2)[1];
		return true;
	}
	return false;
}

bool AccountBook::unban(const std::string &name_or_address)
{
	bool found = false;
	if (isAddress(name_or_address)) {
		std::string key = BAN_ADDRESS_PREFIX + name_or_address;
		if (m_meta.has(key)) {
			std::string name = fields(m_meta.get(key), 2)[0];
			m_meta.erase(key);
			std::string name_key = BAN_NAME_PREFIX + foldedOrSame(name);
			// Only the name that was banned with this address.
			if (!name.empty() && fields(m_meta.get(name_key), 2)[0] == name_or_address)
				m_meta.erase(name_key);
			found = true;
		}
	}
	// Tried for an address too, since a name may look like one.
	std::string key = BAN_NAME_PREFIX + foldedOrSame(name_or_address);
	if (m_meta.has(key)) {
		std::string address = fields(m_meta.get(key), 2)[0];
		m_meta.erase(key);
		if (!address.empty())
			m_meta.erase(BAN_ADDRESS_PREFIX + address);
		found = true;
	}
	return found;
}

// The string carries its random salt and cost limits, so one password gives different verifiers;
// check them with verifierMatches, not by comparing text. Empty when hashing fails, for instance
// for lack of memory.
std::string makeVerifier(const std::string &password)
{
	char out[crypto_pwhash_STRBYTES];
	if (crypto_pwhash_str(out, password.data(), password.size(),
				crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE)
			!= 0)
		return std::string();
	return out;
}

bool verifierMatches(const std::string &verifier, const std::string &password)
{
	// The empty result of a failed makeVerifier therefore matches no password.
	if (verifier.empty())
		return false;
	return crypto_pwhash_str_verify(verifier.c_str(), password.data(), password.size()) == 0;
}
