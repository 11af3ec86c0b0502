/*
 * Runs the login exchange in memory, with no network: a challenge carrying the server's public key
 * goes out, the client seals a login to it, the server opens that with its key pair, and an
 * acceptance sealed under the resulting session answers the same challenge. Messages are also
 * encoded to bytes and decoded again, so sizes, offsets and length limits are pinned along with
 * the cryptography. Later steps depend on earlier ones, since sealing and opening the login fill
 * the two sessions that the acceptance needs.
 */
#include "login.h"
#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

typedef std::vector<u8> Bytes;

Bytes bytesOf(const SharedBuffer<u8> &b)
{
	// Copies the bytes, so the result stays valid after a temporary buffer returned by encode() is
	// gone.
	return Bytes(*b, *b + b.getSize());
}

// Builds a challenge with fresh random bytes on each call, so two challenges for one key differ.
ToClientLoginChallenge challengeFor(const ServerKey &key)
{
	ToClientLoginChallenge c;
	memcpy(c.server_key, key.public_key, LOGIN_KEY_SIZE);
	randombytes_buf(c.challenge, LOGIN_CHALLENGE_SIZE);
	return c;
}

TEST(Login, ChallengeAndAcceptanceHaveTheirBytes)
{
	ServerKey key = ServerKey::generate();
	ToClientLoginChallenge c = challengeFor(key);
	Bytes b = bytesOf(c.encode());
	// 66 bytes: 2 of message type, then the 32-byte key at offset 2 and the 32-byte challenge at
	// offset 34.
	ASSERT_EQ(b.size(), 66u);
	EXPECT_EQ(b[0], 0x00);
	EXPECT_EQ(b[1], 0x40);
	EXPECT_EQ(Bytes(b.begin() + 2, b.begin() + 34), Bytes(key.public_key, key.public_key + 32));
	EXPECT_EQ(Bytes(b.begin() + 34, b.end()), Bytes(c.challenge, c.challenge + 32));
	ToClientLoginChallenge back;
	EXPECT_EQ(back.decode(b.data(), 65), DECODE_TOO_SHORT);
	ASSERT_EQ(back.decode(b.data(), 66), DECODE_OK);
	EXPECT_EQ(memcmp(back.challenge, c.challenge, 32), 0);

	LoginSession session;
	// Only the sending key is filled, because this part seals and measures the acceptance but does
	// not open it.
	randombytes_buf(session.tx, sizeof(session.tx));
	ToClientLoginAccepted a;
	a.seal(session, c.challenge);
	Bytes ab = bytesOf(a.encode());
	ASSERT_EQ(ab.size(), 74u);
	EXPECT_EQ(ab[1], 0x42);
	ToClientLoginAccepted aback;
	EXPECT_EQ(aback.decode(ab.data(), 73), DECODE_TOO_SHORT);
	EXPECT_EQ(aback.decode(ab.data(), 74), DECODE_OK);
}

// The login opens only with the server's secret key, unchanged, and only
// to the challenge it was sealed to; the password never shows on the wire.
TEST(Login, ALoginOpensOnlyForTheServersKeyUnchanged)
{
	ServerKey key = ServerKey::generate();
	ServerKey other = ServerKey::generate();
	ToClientLoginChallenge challenge = challengeFor(key);
	const std::string password = "correct horse battery";
	LoginSession client_session;
	ToServerLogin login;
	ASSERT_TRUE(login.seal(challenge, "Ada", password, client_session));
	Bytes wire = bytesOf(login.encode());
	ASSERT_EQ(wire.size(), 128u + password.size());
	EXPECT_EQ(wire[1], 0x41);
	EXPECT_EQ(std::search(wire.begin(), wire.end(), password.begin(), password.end()), wire.end());

	struct Case
	{
		const char *what;
		const ServerKey *key;
		// Offset 2 starts the client key, 34 the nonce and 58 the tag, so 2 + 32 + 3 = 37 changes
		// the nonce's fourth byte.
		size_t flip; // byte of the message changed; 0 for none
		bool opens;
	} cases[] = {
		{"as sent", &key, 0, true},
		{"another server's key", &other, 0, false},
		{"a changed client key", &key, 2, false},
		{"a changed nonce", &key, 2 + 32 + 3, false},
		{"a changed tag", &key, 2 + 32 + 24, false},
		{"a changed cipher text", &key, wire.size() - 1, false},
	};
	for (auto &c : cases) {
		Bytes m = wire;
		if (c.flip)
			m[c.flip] ^= 0x01;
		ToServerLogin got;
		// Decoding accepts even the altered messages, as their length and type are intact; it is
		// open() that must refuse them.
		ASSERT_EQ(got.decode(m.data(), m.size()), DECODE_OK) << c.what;
		u8 ch[LOGIN_CHALLENGE_SIZE];
		char name[PLAYERNAME_SIZE];
		std::string pw;
		LoginSession server_session;
		EXPECT_EQ(got.open(*c.key, ch, name, pw, server_session), c.opens) << c.what;
		if (!c.opens)
			continue;
		EXPECT_EQ(memcmp(ch, challenge.challenge, LOGIN_CHALLENGE_SIZE), 0);
		EXPECT_STREQ(name, "Ada");
		EXPECT_EQ(pw, password);
		// Both ends hold the same keys, each sending with what the other
		// receives with.
		EXPECT_EQ(memcmp(server_session.rx, client_session.tx, sizeof(client_session.tx)), 0);
		EXPECT_EQ(memcmp(server_session.tx, client_session.rx, sizeof(client_session.rx)), 0);

		ToClientLoginAccepted accepted;
		accepted.seal(server_session, ch);
		EXPECT_TRUE(accepted.opensTo(client_session, challenge.challenge));
		u8 another[LOGIN_CHALLENGE_SIZE];
		randombytes_buf(another, sizeof(another));
		EXPECT_FALSE(accepted.opensTo(client_session, another));
		// Altered last, because the two checks above need the sealed bytes intact; here the
		// challenge is right and only the change can cause the refusal.
		accepted.sealed[5] ^= 1;
		EXPECT_FALSE(accepted.opensTo(client_session, challenge.challenge));
	}
}

TEST(Login, LengthsOutOfTheirBoundsAreRefused)
{
	ServerKey key = ServerKey::generate();
	ToClientLoginChallenge challenge = challengeFor(key);
	LoginSession session;
	ToServerLogin login;
	EXPECT_FALSE(login.seal(challenge, "Ada", "", session));
	EXPECT_FALSE(login.seal(challenge, "Ada", std::string(LOGIN_PASSWORD_MAX + 1, 'p'), session));
	ASSERT_TRUE(login.seal(challenge, "Ada", std::string(LOGIN_PASSWORD_MAX, 'p'), session));
	Bytes longest = bytesOf(login.encode());
	EXPECT_EQ(longest.size(), 128u + LOGIN_PASSWORD_MAX);

	struct Case
	{
		// The whole message: 128 fixed bytes plus the password, so 129 holds the shortest password
		// allowed, one byte.
		size_t size;
		DecodeResult result;
	} cases[] = {
		{0, DECODE_TOO_SHORT},
		{128, DECODE_TOO_SHORT},
		{129, DECODE_OK},
		{128 + LOGIN_PASSWORD_MAX, DECODE_OK},
		{129 + LOGIN_PASSWORD_MAX, DECODE_BAD_LENGTH},
	};
	for (auto &c : cases) {
		// Zeros after the type are enough, since decoding judges no sealed content.
		Bytes m(c.size, 0);
		if (c.size >= 2)
			m[1] = 0x41;
		ToServerLogin got;
		EXPECT_EQ(got.decode(m.data(), m.size()), c.result) << c.size;
	}
	// The longest password opens whole.
	ToServerLogin got;
	ASSERT_EQ(got.decode(longest.data(), longest.size()), DECODE_OK);
	u8 ch[LOGIN_CHALLENGE_SIZE];
	char name[PLAYERNAME_SIZE];
	std::string pw;
	LoginSession s;
	EXPECT_TRUE(got.open(key, ch, name, pw, s));
	EXPECT_EQ(pw.size(), (size_t)LOGIN_PASSWORD_MAX);
}

TEST(Login, ServerKeysKeepTheirSecretInHex)
{
	ServerKey key = ServerKey::generate();
	std::string hex = key.secretHex();
	ASSERT_EQ(hex.size(), 64u);
	ServerKey back;
	ASSERT_TRUE(back.fromSecretHex(hex));
	EXPECT_EQ(back.publicHex(), key.publicHex());
	// In turn: empty, 63 digits, 65 digits, then two of the right length with a non-hex letter and
	// with a space, which a strtoul-style parser would skip.
	for (const std::string &bad : {std::string(""), hex.substr(1), hex + "0",
				 hex.substr(0, 63) + "g", hex.substr(0, 62) + " 1"}) {
		ServerKey k;
		EXPECT_FALSE(k.fromSecretHex(bad)) << bad;
	}
}

} // namespace
