#include "stopsignals.h"
#include <csignal>
#include <ctime>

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
