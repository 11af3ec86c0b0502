// The server's end of the login (feature bit 2, login.h): accounts are
// checked on the login checker's threads; until its login succeeds a peer
// has no player, so it gets nothing of the world and its messages count
// for nothing.

#include "server.h"
#include "accounts.h"
#include "debug.h"
#include "player.h"
#include <cstring>

// The world metadata key of the server's long-term secret key (hex).
static const char *const SERVER_KEY_KEY = "server_key";

void Server::setAccounts(bool on)
{
	m_accounts = on;
	if (!on)
		return;
	// A cluster has one key, whichever member makes it first.
	if (m_cluster) {
		agreeClusterServerKey();
		return;
	}
	JMutexAutoLock envlock(m_env_mutex);
	WorldMetadata &meta = serverMap().metadata();
	// One key per world, made at its first run with accounts.
	if (!m_server_key.fromSecretHex(meta.get(SERVER_KEY_KEY))) {
		m_server_key = ServerKey::generate();
		meta.set(SERVER_KEY_KEY, m_server_key.secretHex());
		saveAccounts();
	}
}

std::string Server::publicKeyHex()
{
	return m_server_key.publicHex();
}

bool Server::isOperatorName(const std::string &name)
{
	std::string folded = foldedOrSame(name);
	for (const std::string &o : m_option_operators)
		if (o == folded)
			return true;
	return AccountBook(serverMap().metadata()).isOperator(name);
}

void Server::beginLogin(con::Peer *peer, const ToServerInit &init, const ToClientInit &reply,
		bool repeated)
{
	u16 peer_id = peer->id;
	if ((peer->features & FEATURE_LOGIN) == 0) {
		disconnectPeer(peer_id, NEEDS_ACCOUNT_REASON);
		return;
	}
	std::map<u16, PendingLogin>::iterator i = m_logins.find(peer_id);
	// An entry for a peer that had no init yet is an earlier peer's of
	// the same id.
	if (i != m_logins.end() && !repeated) {
		m_logins.erase(i);
		i = m_logins.end();
	}
	if (i == m_logins.end()) {
		PendingLogin &login = m_logins[peer_id];
		login.token = m_next_login_token++;
		login.name = init.has_name ? init.name : "";
		randombytes_buf(login.challenge, sizeof(login.challenge));
		login.deadline_s = m_step_seconds.load() + LOGIN_WAIT_S;
		i = m_logins.find(peer_id);
		dout_server << "Server: peer_id=" << peer_id << " logs in as \""
					<< escapeName(login.name.c_str()) << "\"" << std::endl;
	}
	// A repeated init (ours repeats until answered) gets the same challenge.
	ToClientLoginChallenge challenge;
	memcpy(challenge.server_key, m_server_key.public_key, LOGIN_KEY_SIZE);
	memcpy(challenge.challenge, i->second.challenge, LOGIN_CHALLENGE_SIZE);
	m_con.Send(peer_id, GAME_CHANNEL_MAIN, reply.encode(), true);
	m_con.Send(peer_id, GAME_CHANNEL_MAIN, challenge.encode(), true);
}

void Server::handleLogin(con::Peer *peer, u8 *data, u32 datasize)
{
	u16 peer_id = peer->id;
	std::map<u16, PendingLogin>::iterator i = m_logins.find(peer_id);
	if (i == m_logins.end() || i->second.checking) {
		if (m_diagnostics.pass(dout_server, "Server::ProcessData(): Dropping TOSERVER_LOGIN"
						" without a login under way"))
			dout_server << "Server::ProcessData(): Dropping TOSERVER_LOGIN without a login"
						   " under way from peer_id="
						<< peer_id << std::endl;
		return;
	}
	PendingLogin &login = i->second;
	ToServerLogin message;
	u8 challenge[LOGIN_CHALLENGE_SIZE];
	char name[PLAYERNAME_SIZE];
	std::string password;
	std::string folded;
	// A message that does not open, a challenge of another login (a replay)
	// or another name than the init's: refused as a wrong password is.
	bool sound = message.decode(data, datasize) == DECODE_OK
			&& message.open(m_server_key, challenge, name, password, login.session)
			&& sodium_memcmp(challenge, login.challenge, LOGIN_CHALLENGE_SIZE) == 0
			&& login.name == name && foldName(login.name, folded);
	if (!sound) {
		sodium_memzero(&password[0], password.size());
		dout_server << "Server: peer_id=" << peer_id << " sent a login that does not open"
					<< std::endl;
		disconnectPeer(peer_id, WRONG_LOGIN_REASON);
		return;
	}
	double now = m_step_seconds.load();
	if (!m_login_limiter.allowed(folded, peer->address.getAddress(), now)) {
		sodium_memzero(&password[0], password.size());
		dout_server << "Server: peer_id=" << peer_id << ": too many failed logins to \""
					<< escapeName(login.name.c_str()) << "\"; refused unchecked" << std::endl;
		disconnectPeer(peer_id, WRONG_LOGIN_REASON);
		return;
	}
	LoginChecker::Job job;
	job.token = login.token;
	AccountBook::Account account;
	if (AccountBook(serverMap().metadata()).find(login.name, account)) {
		job.kind = LoginChecker::VERIFY;
		job.verifier = account.verifier;
	} else if (isOperatorName(login.name)) {
		job.kind = LoginChecker::REFUSE;
	} else {
		job.kind = LoginChecker::CREATE;
	}
	job.password = std::move(password);
	login.kind = job.kind;
	if (!m_login_checker.queue(std::move(job))) {
		disconnectPeer(peer_id, FULL_REASON);
		return;
	}
	login.checking = true;
}

void Server::finishLogins()
{
	std::vector<LoginChecker::Result> results;
	m_login_checker.takeFinished(results);
	JMutexAutoLock envlock(m_env_mutex);
	for (LoginChecker::Result &r : results) {
		std::map<u16, PendingLogin>::iterator i = m_logins.begin();
		while (i != m_logins.end() && i->second.token != r.token)
			i++;
		// Gone meanwhile (left, timed out, sent away).
		if (i == m_logins.end())
			continue;
		u16 peer_id = i->first;
		PendingLogin &login = i->second;
		con::Peer *peer = m_con.GetPeerNoEx(peer_id);
		AccountBook book(serverMap().metadata());
		AccountBook::Account existing;
		// Two first joins of one name at once: the first one registers it.
		bool taken = login.kind == LoginChecker::CREATE && book.find(login.name, existing);
		if (peer == NULL || !r.ok || taken) {
			if (peer != NULL && login.kind != LoginChecker::CREATE)
				m_login_limiter.failed(foldedOrSame(login.name), peer->address.getAddress(),
						m_step_seconds.load());
			dout_server << "Server: peer_id=" << peer_id << ": failed login as \""
						<< escapeName(login.name.c_str()) << "\"" << std::endl;
			m_logins.erase(i);
			if (peer != NULL)
				disconnectPeer(peer_id, WRONG_LOGIN_REASON);
			continue;
		}
		admitLogin(peer_id, login, r.verifier);
		m_logins.erase(peer_id);
	}
	// The logins that went nowhere.
	double now = m_step_seconds.load();
	for (std::map<u16, PendingLogin>::iterator i = m_logins.begin(); i != m_logins.end();) {
		con::Peer *peer = m_con.GetPeerNoEx(i->first);
		if (peer != NULL && (i->second.checking || now < i->second.deadline_s)) {
			i++;
			continue;
		}
		if (peer != NULL) {
			dout_server << "Server: peer_id=" << i->first << " did not log in; forgotten"
						<< std::endl;
			m_con.DeletePeer(i->first);
		}
		i = m_logins.erase(i);
	}
}

void Server::admitLogin(u16 peer_id, PendingLogin &login, const std::string &new_verifier)
{
	con::Peer *peer = m_con.GetPeerNoEx(peer_id);
	std::vector<u16> earlier = playersNamed(login.name);
	if (m_max_players > 0 && earlier.empty() && m_env.getPlayers().size() >= m_max_players) {
		disconnectPeer(peer_id, FULL_REASON);
		return;
	}
	// A second login to an account takes over.
	for (u16 id : earlier)
		disconnectPeer(id, TAKEN_OVER_REASON);
	kickClusterPlayers(login.name, TAKEN_OVER_REASON);

	AccountBook book(serverMap().metadata());
	AccountBook::Account account;
	if (!book.find(login.name, account)) {
		account.name = login.name;
		account.verifier = new_verifier;
		dout_server << "Server: registered the account \"" << escapeName(login.name.c_str())
					<< "\"" << std::endl;
	}
	account.last_address = hostText(peer->address);
	book.put(account);
	saveAccounts();

	dout_server << "Server::ProcessData(): Adding player " << peer_id << " (logged in as \""
				<< escapeName(account.name.c_str()) << "\")" << std::endl;
	Player *player = new Player(false, NULL, NULL, 0);
	player->peer_id = peer_id;
	player->updateName(account.name.c_str());
	m_env.addPlayer(player);
	clusterPlayerJoined(player);
	// Whoever sees the acceptance finds the player in the list.
	m_snapshot_stale = true;
	publishPlayerList();

	ToClientLoginAccepted accepted;
	accepted.seal(login.session, login.challenge);
	m_con.Send(peer_id, GAME_CHANNEL_MAIN, accepted.encode(), true);
	placeNewcomer(peer, player);
	sendTimeOfDay(peer);
	if (!m_motd.empty())
		m_con.Send(peer_id, GAME_CHANNEL_MAIN,
				ToClientChatMessage(0, chatTextSanitized(m_motd)).encode(), true);
}
