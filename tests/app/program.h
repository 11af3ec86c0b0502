#ifndef TESTS_APP_PROGRAM_HEADER
#define TESTS_APP_PROGRAM_HEADER

// The real executable as a person or an operator runs it: started from
// root/bin (or as Launch says), its start-up questions answered through a
// pipe, or with arguments.

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// An environment variable set for a test's programs, as it was again at
// the end of the scope (unset if it was unset).
class ScopedEnv
{
public:
	ScopedEnv(const char *name, const std::string &value) : m_name(name)
	{
		const char *old = getenv(name);
		m_had = old != NULL;
		if (m_had)
			m_old = old;
		setenv(name, value.c_str(), 1);
	}
	~ScopedEnv()
	{
		if (m_had)
			setenv(m_name, m_old.c_str(), 1);
		else
			unsetenv(m_name);
	}
	ScopedEnv(const ScopedEnv &) = delete;
	ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
	const char *m_name;
	bool m_had;
	std::string m_old;
};

// How the executable is started: arguments, folder, standard streams.
struct Launch
{
	std::vector<std::string> args; // after the program's name
	std::string cwd = "bin"; // relative to the root
	std::string path = "./gravelmoor"; // as given to exec, from cwd
	enum Input { ANSWERS, PIPE, DEV_NULL } stdin_from = ANSWERS;
	std::string input; // ANSWERS: written, then the pipe is closed; PIPE: written first
	std::string display; // empty: started without DISPLAY
	std::string outname = "out.txt"; // both streams, relative to the root...
	std::string errname; // ...unless standard error has a file of its own

	// Started with these arguments, nothing on standard input, standard
	// error apart.
	static Launch commandLine(const std::vector<std::string> &args)
	{
		Launch l;
		l.args = args;
		l.stdin_from = DEV_NULL;
		l.errname = "err.txt";
		return l;
	}
};

// The executable started from root/bin with the answers on its input.
class Program
{
public:
	// display empty: started without DISPLAY. Output (both streams) goes
	// to root/outname.
	Program(const std::string &root, const std::string &answers, const std::string &display,
			const std::string &outname = "out.txt")
		: Program(root, answersLaunch(answers, display, outname))
	{
	}
	Program(const std::string &root, const Launch &l)
		: m_out(root + "/" + l.outname), m_err(l.errname.empty() ? "" : root + "/" + l.errname)
	{
		int in[2];
		if (pipe(in) != 0)
			return;
		std::vector<const char *> argv;
		argv.push_back("gravelmoor");
		for (auto &a : l.args)
			argv.push_back(a.c_str());
		argv.push_back(NULL);
		m_pid = fork();
		if (m_pid == 0) {
			if (l.stdin_from == Launch::DEV_NULL) {
				int fd = open("/dev/null", O_RDONLY);
				dup2(fd, 0);
			} else {
				dup2(in[0], 0);
			}
			close(in[1]);
			int fd = open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			dup2(fd, 1);
			if (m_err.empty())
				dup2(fd, 2);
			else
				dup2(open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
			if (l.display.empty()) {
				unsetenv("DISPLAY");
			} else {
				setenv("DISPLAY", l.display.c_str(), 1);
				// In a sanitizer build: the GL driver is unloaded before the
				// leak check runs, so what it keeps cannot be told apart
				// from ours by a suppression. Leaks of our own code are
				// checked by the in-process tests.
				const char *asan = getenv("ASAN_OPTIONS");
				std::string opts = std::string(asan ? asan : "") + ":detect_leaks=0";
				setenv("ASAN_OPTIONS", opts.c_str(), 1);
			}
			if (chdir((root + "/" + l.cwd).c_str()) != 0)
				_exit(127);
			execv(l.path.c_str(), (char *const *)argv.data());
			_exit(127);
		}
		close(in[0]);
		(void)!write(in[1], l.input.data(), l.input.size());
		if (l.stdin_from == Launch::PIPE)
			m_in = in[1];
		else
			close(in[1]);
	}
	~Program()
	{
		closeInput();
		if (m_pid > 0 && !m_exited) {
			kill(m_pid, SIGKILL);
			waitpid(m_pid, NULL, 0);
		}
	}

	std::string output() const { return readAll(m_out); }
	std::string errors() const { return readAll(m_err); }

	// Lines for a program started with Launch::PIPE.
	void input(const std::string &text)
	{
		// A program that has ended must not end the test with SIGPIPE.
		::signal(SIGPIPE, SIG_IGN);
		if (m_in >= 0)
			(void)!write(m_in, text.data(), text.size());
	}
	void closeInput()
	{
		if (m_in >= 0)
			close(m_in);
		m_in = -1;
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
	pid_t pid() const { return m_pid; }

private:
	static Launch answersLaunch(const std::string &answers, const std::string &display,
			const std::string &outname)
	{
		Launch l;
		l.input = answers;
		l.display = display;
		l.outname = outname;
		return l;
	}
	static std::string readAll(const std::string &path)
	{
		std::ifstream f(path, std::ios::binary);
		return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	}

	std::string m_out;
	std::string m_err;
	int m_in = -1;
	pid_t m_pid = -1;
	bool m_exited = false;
	int m_status = 0;
};

#endif
