/*
 * Turns the three login messages into bytes and back, and does the key exchange and sealing they
 * carry. The client decodes the challenge, seals its login against the key in it and keeps the
 * LoginSession this fills; the server's open() derives the matching session from its own key pair
 * and then seals the challenge back. opensTo() on the client needs that same session, so one
 * LoginSession per end has to live through the whole exchange. The decoders check sizes only,
 * leaving the command word to the caller.
 */
#include "login.h"
#include <cstring>

static void ensureSodium()
{
	// Thread-safe and idempotent; fails only without a source of randomness.
	if (sodium_init() < 0)
		throw SerializationError("libsodium could not be initialized");
}

ServerKey ServerKey::generate()
{
	ensureSodium();
	ServerKey k;
	crypto_kx_keypair(k.public_key, k.secret_key);
	return k;
}

// Only the secret half is read; the public half is computed from it, so the two always match. A
// false return can leave secret_key partly overwritten.
bool ServerKey::fromSecretHex(const std::string &hex)
{
	ensureSodium();
	if (!fromHex(hex, secret_key, sizeof(secret_key)))
		return false;
	crypto_scalarmult_base(public_key, secret_key);
	return true;
}

std::string ServerKey::secretHex() const
{
	return toHex(secret_key, sizeof(secret_key));
}

std::string ServerKey::publicHex() const
{
	return toHex(public_key, sizeof(public_key));
}

std::string toHex(const u8 *bytes, size_t size)
{
	// sodium_bin2hex also writes a terminating zero, so 32 bytes need room for 65 characters, cut
	// to 64 afterwards.
	std::string out(size * 2 + 1, '\0');
	sodium_bin2hex(&out[0], out.size(), bytes, size);
	out.resize(size * 2);
	return out;
}

bool fromHex(const std::string &hex, u8 *out, size_t out_size)
{
	if (hex.size() != out_size * 2)
		return false;
	size_t got = 0;
	const char *end = NULL;
	if (sodium_hex2bin(out, out_size, hex.c_str(), hex.size(), NULL, &got, &end) != 0)
		return false;
	// Given an end pointer, sodium_hex2bin stops at a foreign character and still reports success:
	// 64 characters with a 'g' at index 10 yield 5 bytes. Both tests are needed to reject that.
	return got == out_size && end == hex.c_str() + hex.size();
}

SharedBuffer<u8> ToClientLoginChallenge::encode() const
{
	SharedBuffer<u8> data(TOCLIENT_LOGIN_CHALLENGE_SIZE);
	writeU16(&data[0], TOCLIENT_LOGIN_CHALLENGE);
	memcpy(&data[2], server_key, LOGIN_KEY_SIZE);
	memcpy(&data[2 + LOGIN_KEY_SIZE], challenge, LOGIN_CHALLENGE_SIZE);
	return data;
}

DecodeResult ToClientLoginChallenge::decode(u8 *data, u32 size)
{
	if (size < TOCLIENT_LOGIN_CHALLENGE_SIZE)
		return DECODE_TOO_SHORT;
	memcpy(server_key, &data[2], LOGIN_KEY_SIZE);
	memcpy(challenge, &data[2 + LOGIN_KEY_SIZE], LOGIN_CHALLENGE_SIZE);
	return DECODE_OK;
}

// The plain text of a login: challenge, name field, u16 length, password.
static const size_t LOGIN_PLAIN_FIXED = LOGIN_CHALLENGE_SIZE + PLAYERNAME_SIZE + 2;
static const size_t LOGIN_MESSAGE_HEAD = 2 + LOGIN_KEY_SIZE + LOGIN_NONCE_SIZE;

SharedBuffer<u8> ToServerLogin::encode() const
{
	SharedBuffer<u8> data(LOGIN_MESSAGE_HEAD + sealed.size());
	writeU16(&data[0], TOSERVER_LOGIN);
	memcpy(&data[2], client_key, LOGIN_KEY_SIZE);
	memcpy(&data[2 + LOGIN_KEY_SIZE], nonce, LOGIN_NONCE_SIZE);
	// With nothing sealed, the index below would lie one past the buffer's end.
	if (!sealed.empty())
		memcpy(&data[LOGIN_MESSAGE_HEAD], sealed.data(), sealed.size());
	return data;
}

DecodeResult ToServerLogin::decode(u8 *data, u32 size)
{
	if (size < TOSERVER_LOGIN_MIN_SIZE)
		return DECODE_TOO_SHORT;
	if (size > LOGIN_MESSAGE_HEAD + LOGIN_TAG_SIZE + LOGIN_PLAIN_FIXED + LOGIN_PASSWORD_MAX)
		return DECODE_BAD_LENGTH;
	memcpy(client_key, &data[2], LOGIN_KEY_SIZE);
	memcpy(nonce, &data[2 + LOGIN_KEY_SIZE], LOGIN_NONCE_SIZE);
	sealed.assign(data + LOGIN_MESSAGE_HEAD, data + size);
	return DECODE_OK;
}

bool ToServerLogin::seal(const ToClientLoginChallenge &challenge, const char *name,
		const std::string &password, LoginSession &session)
{
	ensureSodium();
	if (password.empty() || password.size() > LOGIN_PASSWORD_MAX)
		return false;
	u8 client_secret[LOGIN_KEY_SIZE];
	crypto_kx_keypair(client_key, client_secret);
	int r = crypto_kx_client_session_keys(session.rx, session.tx, client_key, client_secret,
			challenge.server_key);
	// Wiped before the result is looked at, so the failing path clears it too.
	sodium_memzero(client_secret, sizeof(client_secret));
	if (r != 0)
		return false;
	std::vector<u8> plain(LOGIN_PLAIN_FIXED + password.size());
	memcpy(&plain[0], challenge.challenge, LOGIN_CHALLENGE_SIZE);
	writePlayerName(&plain[LOGIN_CHALLENGE_SIZE], name);
	writeU16(&plain[LOGIN_CHALLENGE_SIZE + PLAYERNAME_SIZE], password.size());
	memcpy(&plain[LOGIN_PLAIN_FIXED], password.data(), password.size());
	randombytes_buf(nonce, sizeof(nonce));
	// The tag goes in front of the cipher text: an 8-byte password makes 62 plain bytes, 78 sealed
	// and a 136-byte message.
	sealed.assign(LOGIN_TAG_SIZE + plain.size(), 0);
	crypto_secretbox_easy(sealed.data(), plain.data(), plain.size(), nonce, session.tx);
	sodium_memzero(plain.data(), plain.size());
	return true;
}

// Hands back the challenge found inside without comparing it; that is up to the caller. The
// outputs other than session are written only on success.
bool ToServerLogin::open(const ServerKey &key, u8 challenge[LOGIN_CHALLENGE_SIZE],
		char name[PLAYERNAME_SIZE], std::string &password, LoginSession &session) const
{
	ensureSodium();
	// Guarantees that the fixed fields and one password byte exist before the length is read
	// below.
	if (sealed.size() < LOGIN_TAG_SIZE + LOGIN_PLAIN_FIXED + 1)
		return false;
	if (crypto_kx_server_session_keys(session.rx, session.tx, key.public_key, key.secret_key,
				client_key)
			!= 0)
		return false;
	std::vector<u8> plain(sealed.size() - LOGIN_TAG_SIZE);
	// The client sealed with its tx key, which equals rx here.
	bool ok = crypto_secretbox_open_easy(plain.data(), sealed.data(), sealed.size(), nonce,
				  session.rx)
			== 0;
	u16 length = ok ? readU16(&plain[LOGIN_CHALLENGE_SIZE + PLAYERNAME_SIZE]) : 0;
	// The length must account for every remaining byte, neither fewer nor more.
	ok = ok && length >= 1 && length <= LOGIN_PASSWORD_MAX
			&& LOGIN_PLAIN_FIXED + length == plain.size();
	if (ok) {
		memcpy(challenge, &plain[0], LOGIN_CHALLENGE_SIZE);
		memcpy(name, &plain[LOGIN_CHALLENGE_SIZE], PLAYERNAME_SIZE);
		name[PLAYERNAME_SIZE - 1] = 0;
		password.assign((const char *)&plain[LOGIN_PLAIN_FIXED], length);
	}
	sodium_memzero(plain.data(), plain.size());
	return ok;
}

SharedBuffer<u8> ToClientLoginAccepted::encode() const
{
	SharedBuffer<u8> data(TOCLIENT_LOGIN_ACCEPTED_SIZE);
	writeU16(&data[0], TOCLIENT_LOGIN_ACCEPTED);
	memcpy(&data[2], nonce, LOGIN_NONCE_SIZE);
	memcpy(&data[2 + LOGIN_NONCE_SIZE], sealed, sizeof(sealed));
	return data;
}

DecodeResult ToClientLoginAccepted::decode(u8 *data, u32 size)
{
	if (size < TOCLIENT_LOGIN_ACCEPTED_SIZE)
		return DECODE_TOO_SHORT;
	memcpy(nonce, &data[2], LOGIN_NONCE_SIZE);
	memcpy(sealed, &data[2 + LOGIN_NONCE_SIZE], sizeof(sealed));
	return DECODE_OK;
}

void ToClientLoginAccepted::seal(const LoginSession &session,
		const u8 challenge[LOGIN_CHALLENGE_SIZE])
{
	ensureSodium();
	// A nonce must not repeat under one key, so each sealing draws a new one.
	randombytes_buf(nonce, sizeof(nonce));
	crypto_secretbox_easy(sealed, challenge, LOGIN_CHALLENGE_SIZE, nonce, session.tx);
}

bool ToClientLoginAccepted::opensTo(const LoginSession &session,
		const u8 challenge[LOGIN_CHALLENGE_SIZE]) const
{
	u8 plain[LOGIN_CHALLENGE_SIZE];
	if (crypto_secretbox_open_easy(plain, sealed, sizeof(sealed), nonce, session.rx) != 0)
		return false;
	// Compares in constant time, unlike memcmp.
	return sodium_memcmp(plain, challenge, LOGIN_CHALLENGE_SIZE) == 0;
}
