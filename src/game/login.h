#ifndef LOGIN_HEADER
#define LOGIN_HEADER

// The login (feature bit 2): after TOCLIENT_INIT a server with accounts
// sends a challenge; the client answers with the name and password sealed
// for the server's long-term key; the server proves it could open them.
// Only libsodium's primitives: X25519 session keys (crypto_kx) between the
// client's one-use key pair and the server's long-term key, and
// XSalsa20-Poly1305 (crypto_secretbox) under them. A listener learns
// nothing; a login message replayed to another login fails its challenge.
//
//   TOCLIENT_LOGIN_CHALLENGE 0x40: u16 command, 32-byte server public key,
//     32-byte challenge (random, one per login). 66 bytes, channel 0,
//     reliable.
//   TOSERVER_LOGIN 0x41: u16 command, 32-byte client public key (one use),
//     24-byte nonce, then the sealed login: 16-byte tag and the plain text
//     [32-byte challenge, 20-byte name field, u16 password length P, P
//     bytes], 1 <= P <= LOGIN_PASSWORD_MAX. 128 + P bytes, channel 0,
//     reliable.
//   TOCLIENT_LOGIN_ACCEPTED 0x42: u16 command, 24-byte nonce, sealed: 16-byte
//     tag and the 32-byte challenge, under the server's sending key.
//     74 bytes, channel 0, reliable.
// A refused login ends with TOCLIENT_DISCONNECT.

#include "clientserver.h"
#include <sodium.h>
#include <string>
#include <vector>

enum LoginCommand
{
	TOCLIENT_LOGIN_CHALLENGE = 0x40,
	TOSERVER_LOGIN = 0x41,
	TOCLIENT_LOGIN_ACCEPTED = 0x42,
};

#define LOGIN_KEY_SIZE 32       // crypto_kx_PUBLICKEYBYTES, crypto_kx_SECRETKEYBYTES
#define LOGIN_CHALLENGE_SIZE 32
#define LOGIN_NONCE_SIZE 24     // crypto_secretbox_NONCEBYTES
#define LOGIN_TAG_SIZE 16       // crypto_secretbox_MACBYTES
#define LOGIN_PASSWORD_MAX 256  // bytes
#define TOCLIENT_LOGIN_CHALLENGE_SIZE 66
#define TOSERVER_LOGIN_MIN_SIZE 129
#define TOCLIENT_LOGIN_ACCEPTED_SIZE 74

// The server's long-term key pair, kept in the world metadata as the hex of
// the secret key. fromSecretHex: false for anything but 64 hex digits.
struct ServerKey
{
	u8 public_key[LOGIN_KEY_SIZE];
	u8 secret_key[LOGIN_KEY_SIZE];

	static ServerKey generate();
	bool fromSecretHex(const std::string &hex);
	std::string secretHex() const;
	std::string publicHex() const;
};

std::string toHex(const u8 *bytes, size_t size);
// False for odd lengths, other characters or a size other than out_size.
bool fromHex(const std::string &hex, u8 *out, size_t out_size);

// The keys of one login: what each end sends with and receives with.
struct LoginSession
{
	u8 rx[crypto_kx_SESSIONKEYBYTES];
	u8 tx[crypto_kx_SESSIONKEYBYTES];
	~LoginSession() { sodium_memzero(this, sizeof(*this)); }
};

struct ToClientLoginChallenge
{
	u8 server_key[LOGIN_KEY_SIZE];
	u8 challenge[LOGIN_CHALLENGE_SIZE];

	SharedBuffer<u8> encode() const;
	DecodeResult decode(u8 *data, u32 size);
};

struct ToServerLogin
{
	u8 client_key[LOGIN_KEY_SIZE];
	u8 nonce[LOGIN_NONCE_SIZE];
	std::vector<u8> sealed; // tag and cipher text

	SharedBuffer<u8> encode() const;
	// DECODE_BAD_LENGTH when the sealed part is longer than the longest
	// password makes it.
	DecodeResult decode(u8 *data, u32 size);

	// Client: a new key pair, the session with the server's key and the
	// sealed login. False when the password is empty or too long, or the
	// server's key is not one (crypto_kx refuses it).
	bool seal(const ToClientLoginChallenge &challenge, const char *name,
			const std::string &password, LoginSession &session);
	// Server: the session and the plain text; false when it does not open
	// (another key, changed bytes) or its fields are out of their bounds.
	// The password is wiped by the caller.
	bool open(const ServerKey &key, u8 challenge[LOGIN_CHALLENGE_SIZE],
			char name[PLAYERNAME_SIZE], std::string &password, LoginSession &session) const;
};

struct ToClientLoginAccepted
{
	u8 nonce[LOGIN_NONCE_SIZE];
	u8 sealed[LOGIN_TAG_SIZE + LOGIN_CHALLENGE_SIZE];

	SharedBuffer<u8> encode() const;
	DecodeResult decode(u8 *data, u32 size);

	// Server: the challenge sealed under its sending key.
	void seal(const LoginSession &session, const u8 challenge[LOGIN_CHALLENGE_SIZE]);
	// Client: whether it opens under our receiving key to our challenge.
	bool opensTo(const LoginSession &session, const u8 challenge[LOGIN_CHALLENGE_SIZE]) const;
};

#endif
