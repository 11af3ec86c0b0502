#include "stopsignals.h"
#include <cerrno>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace
{

sigset_t stopSignals()
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	sigaddset(&set, SIGHUP);
	return set;
}

} // namespace

void blockStopSignals()
{
	signal(SIGPIPE, SIG_IGN);
	sigset_t set = stopSignals();
	sigprocmask(SIG_BLOCK, &set, NULL);
}

int takeStopSignal(long wait_ns)
{
	sigset_t set = stopSignals();
	struct timespec wait = {wait_ns / 1000000000L, wait_ns % 1000000000L};
	// Otherwise the wait timed out (EAGAIN) or another signal cut it short
	// (EINTR): no stop either way.
	int sig = sigtimedwait(&set, NULL, &wait);
	return sig == SIGINT || sig == SIGTERM || sig == SIGHUP ? sig : 0;
}

int takeStopSignalOrInput(long wait_ns, int fd, bool &readable)
{
	readable = false;
	// One descriptor for the whole run: the stop signals stay blocked, so
	// they wait there until read.
	static int sig_fd = -1;
	if (sig_fd < 0) {
		sigset_t set = stopSignals();
		sig_fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
		if (sig_fd < 0)
			return takeStopSignal(wait_ns);
	}
	struct pollfd p[2] = {{sig_fd, POLLIN, 0}, {fd, POLLIN, 0}};
	struct timespec wait = {wait_ns / 1000000000L, wait_ns % 1000000000L};
	int ready = ppoll(p, fd >= 0 ? 2 : 1, &wait, NULL);
	if (ready <= 0)
		return 0; // timed out, or cut short by another signal
	if (p[0].revents & POLLIN) {
		struct signalfd_siginfo info;
		if (read(sig_fd, &info, sizeof(info)) == (ssize_t)sizeof(info)) {
			int sig = (int)info.ssi_signo;
			if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP)
				return sig;
		}
	}
	// An end of input or a closed descriptor counts as readable: the
	// reader finds out and stops asking.
	readable = fd >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
	return 0;
}
