#ifndef TESTS_XSERVER_HEADER
#define TESTS_XSERVER_HEADER

// A virtual X server of the caller's own for tests and benchmarks that open
// windows: Xvfb on a display number it picks itself (so that no number is
// assumed free), stopped with the object.

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Xvfb on a display number it picks itself, so that no number is assumed free.
class XServer
{
public:
	// screen: Xvfb's WxHxDEPTH for screen 0.
	bool start(std::string *why, const std::string &screen = "1024x768x24")
	{
		int fds[2];
		if (pipe(fds) != 0)
			return false;
		m_pid = fork();
		if (m_pid == 0) {
			close(fds[0]);
			int null = open("/dev/null", O_WRONLY);
			dup2(null, 1);
			dup2(null, 2);
			std::string fd = std::to_string(fds[1]);
			// -noreset: otherwise the server resets when its last client
			// leaves, and a program started just then finds no display.
			execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
					"-nolisten", "tcp", "-noreset", (char *)NULL);
			_exit(127);
		}
		close(fds[1]);
		std::string number;
		pollfd p = {fds[0], POLLIN, 0};
		auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		while (std::chrono::steady_clock::now() < end && poll(&p, 1, 200) >= 0) {
			if (!(p.revents & (POLLIN | POLLHUP)))
				continue;
			char c;
			if (read(fds[0], &c, 1) != 1 || c == '\n')
				break;
			number += c;
		}
		close(fds[0]);
		if (number.empty()) {
			*why = "Xvfb did not start";
			return false;
		}
		m_display = ":" + number;
		return true;
	}
	~XServer()
	{
		if (m_pid > 0) {
			kill(m_pid, SIGTERM);
			waitpid(m_pid, NULL, 0);
		}
	}
	const std::string &display() const { return m_display; }

private:
	pid_t m_pid = -1;
	std::string m_display;
};

#endif
