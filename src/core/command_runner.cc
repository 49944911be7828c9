#include "core/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files.h"

extern char** environ;

namespace keelbox::core {
namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  bool Open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void Close(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
  ~Pipe() {
    Close(0);
    Close(1);
  }
};

// Writes all of `data` from the child after fork; only async-signal-safe calls.
void ChildFail(int fd, int err) {
  ssize_t n = ::write(fd, &err, sizeof(err));
  (void)n;
  ::_exit(127);
}

std::string StartError(const std::string& program, int err) {
  if (err == ENOENT) return "exec: \"" + program + "\": executable file not found in $PATH";
  return SysErrorText("fork/exec", program, err);
}

// The name of a "NAME=value" entry.
std::string_view EnvName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

bool IsSecretEnvName(std::string_view name) {
  if (!name.starts_with("KEELBOX_")) return false;
  for (std::string_view word : {"KEY", "TOKEN", "SECRET", "PASSWORD"}) {
    if (name.find(word) != std::string_view::npos) return true;
  }
  return false;
}

std::vector<const char*> ChildEnvironment(const char* const* daemon_env,
                                          const std::vector<std::string>& extra) {
  std::vector<const char*> env;
  for (const char* const* e = daemon_env; e != nullptr && *e != nullptr; ++e) {
    const std::string_view name = EnvName(*e);
    if (IsSecretEnvName(name)) continue;
    bool replaced = false;
    for (const std::string& x : extra) replaced = replaced || EnvName(x) == name;
    if (!replaced) env.push_back(*e);
  }
  for (const std::string& x : extra) env.push_back(x.c_str());
  env.push_back(nullptr);
  return env;
}

std::string CommandResult::Describe() const {
  if (timed_out) return "signal: killed";
  if (term_signal != 0) return std::string("signal: ") + ::strsignal(term_signal);
  return "exit status " + std::to_string(exit_code);
}

Command BashCommand(std::string text, Clock::Duration timeout) {
  Command c;
  c.argv = {"/bin/bash", "-c", std::move(text)};
  c.timeout = timeout;
  return c;
}

std::string ShellQuote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

ProcessRunner::ProcessRunner(Clock& clock) : clock_(clock) { ::signal(SIGPIPE, SIG_IGN); }

Result<CommandResult> ProcessRunner::Run(const Command& command) {
  if (command.argv.empty() || command.argv[0].empty()) {
    return Fail(ErrorKind::kInvalidArgument, "exec: no command");
  }
  const bool separate = command.output == Command::Output::kSeparate;
  Pipe out, err, in, status;
  if (!out.Open() || (separate && !err.Open()) || !in.Open() || !status.Open()) {
    return Fail(ErrorKind::kIo, "pipe: " + ErrnoText(errno));
  }

  // Everything the child needs is built before fork: after it only async-signal-safe calls.
  std::vector<char*> argv;
  for (const auto& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<const char*> envp = ChildEnvironment(environ, command.extra_env);
  const char* dir = command.dir.empty() ? nullptr : command.dir.c_str();

  pid_t pid = ::fork();
  if (pid < 0) return Fail(ErrorKind::kIo, StartError(command.argv[0], errno));
  if (pid == 0) {
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    if (::dup2(in.fd[0], STDIN_FILENO) < 0) ChildFail(status.fd[1], errno);
    if (::dup2(out.fd[1], STDOUT_FILENO) < 0) ChildFail(status.fd[1], errno);
    if (::dup2(separate ? err.fd[1] : out.fd[1], STDERR_FILENO) < 0) {
      ChildFail(status.fd[1], errno);
    }
    if (dir != nullptr && ::chdir(dir) != 0) ChildFail(status.fd[1], errno);
    ::execvpe(argv[0], argv.data(), const_cast<char* const*>(envp.data()));
    ChildFail(status.fd[1], errno);
  }
  ::setpgid(pid, pid);  // also from here, so the group exists before any kill
  out.Close(1);
  err.Close(1);
  in.Close(0);
  status.Close(1);

  // A start failure arrives on the status pipe; a successful exec closes it empty.
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(status.fd[0], &child_errno, sizeof(child_errno));
  } while (got < 0 && errno == EINTR);
  if (got == sizeof(child_errno)) {
    int ws;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    return Fail(child_errno == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo,
                StartError(command.argv[0], child_errno));
  }

  CommandResult result;
  size_t stdin_written = 0;
  if (command.stdin_data.empty()) in.Close(1);
  ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);

  const bool limited = command.timeout.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + clock_.Scaled(command.timeout);
  bool killed = false;
  char buf[16384];
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    pollfd fds[3];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1;
    if (out.fd[0] >= 0) {
      out_i = n;
      fds[n++] = {out.fd[0], POLLIN, 0};
    }
    if (err.fd[0] >= 0) {
      err_i = n;
      fds[n++] = {err.fd[0], POLLIN, 0};
    }
    if (in.fd[1] >= 0) {
      in_i = n;
      fds[n++] = {in.fd[1], POLLOUT, 0};
    }
    int wait_ms = -1;
    if (limited && !killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      wait_ms = left.count() < 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    } else if (killed) {
      wait_ms = 1000;  // a killed group lets go of its pipes at once; do not hang on strays
    }
    int r = ::poll(fds, n, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      if (killed) break;
      ::kill(-pid, SIGKILL);
      killed = true;
      result.timed_out = true;
      continue;
    }
    auto drain = [&](int idx, Pipe& p, std::string& sink) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t k = ::read(p.fd[0], buf, sizeof(buf));
      if (k > 0) {
        sink.append(buf, static_cast<size_t>(k));
      } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
        p.Close(0);
      }
    };
    drain(out_i, out, result.out);
    drain(err_i, err, result.err);
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t k = ::write(in.fd[1], command.stdin_data.data() + stdin_written,
                          command.stdin_data.size() - stdin_written);
      if (k > 0) stdin_written += static_cast<size_t>(k);
      if ((k < 0 && errno != EAGAIN && errno != EINTR) ||
          stdin_written == command.stdin_data.size()) {
        in.Close(1);
      }
    }
  }
  in.Close(1);

  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(ws)) {
    result.exit_code = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    result.term_signal = WTERMSIG(ws);
  }
  // Whatever the command left behind in its group goes with it once the limit ran out.
  if (killed) ::kill(-pid, SIGKILL);
  return result;
}

}  // namespace keelbox::core
