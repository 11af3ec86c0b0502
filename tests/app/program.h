#ifndef TESTS_APP_PROGRAM_HEADER
#define TESTS_APP_PROGRAM_HEADER

// The real executable as a person or an operator runs it: started from
// root/bin, its start-up questions answered through a pipe.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The executable started from root/bin with the answers on its input.
class Program
{
public:
	// display empty: started without DISPLAY. Output (both streams) goes
	// to root/outname.
	Program(const std::string &root, const std::string &answers, const std::string &display,
			const std::string &outname = "out.txt")
		: m_out(root + "/" + outname)
	{
		int in[2];
		if (pipe(in) != 0)
			return;
		m_pid = fork();
		if (m_pid == 0) {
			dup2(in[0], 0);
			close(in[1]);
			int fd = open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			dup2(fd, 1);
			dup2(fd, 2);
			if (display.empty()) {
				unsetenv("DISPLAY");
			} else {
				setenv("DISPLAY", display.c_str(), 1);
				// In a sanitizer build: the GL driver is unloaded before the
				// leak check runs, so what it keeps cannot be told apart
				// from ours by a suppression. Leaks of our own code are
				// checked by the in-process tests.
				const char *asan = getenv("ASAN_OPTIONS");
				std::string opts = std::string(asan ? asan : "") + ":detect_leaks=0";
				setenv("ASAN_OPTIONS", opts.c_str(), 1);
			}
			if (chdir((root + "/bin").c_str()) != 0)
				_exit(127);
			execl("./gravelmoor", "gravelmoor", (char *)NULL);
			_exit(127);
		}
		close(in[0]);
		(void)!write(in[1], answers.data(), answers.size());
		close(in[1]);
	}
	~Program()
	{
		if (m_pid > 0 && !m_exited) {
			kill(m_pid, SIGKILL);
			waitpid(m_pid, NULL, 0);
		}
	}

	std::string output() const
	{
		std::ifstream f(m_out, std::ios::binary);
		return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	}

	// Waits for text in the output after position from; returns where it
	// starts, or npos when the deadline passed or the program ended without it.
	size_t waitFor(const std::string &text, double max_s, size_t from = 0)
	{
		auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds((int)(max_s * 1000));
		for (;;) {
			bool ended = exited();
			size_t at = output().find(text, from);
			if (at != std::string::npos || ended || std::chrono::steady_clock::now() >= end)
				return at;
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
	}

	bool exited()
	{
		if (m_exited)
			return true;
		int st;
		if (waitpid(m_pid, &st, WNOHANG) == m_pid) {
			m_exited = true;
			m_status = st;
		}
		return m_exited;
	}

	// The exit status, or -1 when it did not end within max_s or ended by a
	// signal.
	int waitExit(double max_s = 30.0)
	{
		auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds((int)(max_s * 1000));
		while (!exited() && std::chrono::steady_clock::now() < end)
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		if (!m_exited || !WIFEXITED(m_status))
			return -1;
		return WEXITSTATUS(m_status);
	}

	void signal(int sig) { kill(m_pid, sig); }

private:
	std::string m_out;
	pid_t m_pid = -1;
	bool m_exited = false;
	int m_status = 0;
};

#endif
