#include "core/command_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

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
[[noreturn]] void ChildFail(int fd, int err) {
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

namespace {

// The pipes between the daemon and one child: its output (and error output when kept apart),
// its input, and the status pipe on which a failed start reports its errno.
struct ChildPipes {
  Pipe out, err, in, status;
};

// Everything the child needs after fork, built before it: after fork only async-signal-safe
// calls are made.
struct ExecImage {
  std::vector<char*> argv;
  std::vector<const char*> envp;
  const char* dir = nullptr;
};

ExecImage PrepareExec(const Command& command) {
  ExecImage image;
  for (const auto& a : command.argv) image.argv.push_back(const_cast<char*>(a.c_str()));
  image.argv.push_back(nullptr);
  image.envp = ChildEnvironment(environ, command.extra_env);
  image.dir = command.dir.empty() ? nullptr : command.dir.c_str();
  return image;
}

// Closes the descriptors from `first` to `last` (both included) in the child; false when the
// system has no close_range.
bool CloseRange(unsigned first, unsigned last) {
  if (first > last) return true;
  return ::syscall(SYS_close_range, first, last, 0) == 0;
}

// The fallback without close_range: the descriptors /proc lists, else every number below the
// descriptor limit. Raw system calls only (getdents64 rather than readdir, which allocates).
void CloseDescriptorsAbove2Slowly(int keep) {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(8) char buf[4096];
    for (;;) {
      const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
      if (n <= 0) break;
      for (long at = 0; at < n;) {
        // The kernel's records have the layout of dirent64.
        const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
        at += e->d_reclen;
        int fd = 0;
        const char* c = e->d_name;
        if (*c < '0' || *c > '9') continue;  // "." and ".."
        for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
        if (fd > 2 && fd != keep && fd != dir) ::close(fd);
      }
    }
    ::close(dir);
    return;
  }
  rlimit limit{};
  const rlim_t end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                         ? limit.rlim_cur
                         : 65536;
  for (rlim_t fd = 3; fd < end; ++fd) {
    if (static_cast<int>(fd) != keep) ::close(static_cast<int>(fd));
  }
}

// Leaves the child only its standard streams (and `keep`, the status pipe, which closes on exec
// by itself): whatever the daemon holds, a listening socket or a descriptor a library opened
// without close-on-exec, must not live on in a program that may outlive the daemon.
void CloseDescriptorsAbove2(int keep) {
  const unsigned k = keep > 2 ? static_cast<unsigned>(keep) : 2u;
  if (CloseRange(3, k - 1) && CloseRange(k + 1, ~0U)) return;
  CloseDescriptorsAbove2Slowly(keep);
}

// The child's side of the fork: its own process group, default signals, the pipes as fds 0-2
// and no other descriptor, then the program. Never returns; a failure is written to the status
// pipe.
[[noreturn]] void ExecChild(const ExecImage& image, const ChildPipes& pipes, bool separate) {
  ::setpgid(0, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  const int status = pipes.status.fd[1];
  if (::dup2(pipes.in.fd[0], STDIN_FILENO) < 0) ChildFail(status, errno);
  if (::dup2(pipes.out.fd[1], STDOUT_FILENO) < 0) ChildFail(status, errno);
  if (::dup2(separate ? pipes.err.fd[1] : pipes.out.fd[1], STDERR_FILENO) < 0) {
    ChildFail(status, errno);
  }
  CloseDescriptorsAbove2(status);
  if (image.dir != nullptr && ::chdir(image.dir) != 0) ChildFail(status, errno);
  ::execvpe(image.argv[0], image.argv.data(), const_cast<char* const*>(image.envp.data()));
  ChildFail(status, errno);
}

// Starts the command in its own process group; its pid once the program runs. A start failure
// (fork, or the child's errno before exec) is an error, the child then reaped.
Result<pid_t> Spawn(const Command& command, ChildPipes& pipes, bool separate) {
  const ExecImage image = PrepareExec(command);
  pid_t pid = ::fork();
  if (pid < 0) return Fail(ErrorKind::kIo, StartError(command.argv[0], errno));
  if (pid == 0) ExecChild(image, pipes, separate);
  ::setpgid(pid, pid);  // also from here, so the group exists before any kill
  pipes.out.Close(1);
  pipes.err.Close(1);
  pipes.in.Close(0);
  pipes.status.Close(1);

  // A start failure arrives on the status pipe; a successful exec closes it empty.
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(pipes.status.fd[0], &child_errno, sizeof(child_errno));
  } while (got < 0 && errno == EINTR);
  if (got == sizeof(child_errno)) {
    int ws;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    return Fail(child_errno == ENOENT ? ErrorKind::kNotFound : ErrorKind::kIo,
                StartError(command.argv[0], child_errno));
  }
  return pid;
}

// The poll timeout of the pump: until the deadline while it runs, a short grace once the group
// was killed, else none.
int PollWaitMs(bool limited, bool killed, std::chrono::steady_clock::time_point deadline) {
  if (killed) return 1000;  // a killed group lets go of its pipes at once; do not hang on strays
  if (!limited) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

// Feeds the command's input and collects its output until both output pipes are closed. When
// the time limit runs out the whole group is killed (result.timed_out); true when it was.
bool PumpOutput(pid_t pid, const Command& command, ChildPipes& pipes,
                Clock::Duration scaled_timeout, CommandResult& result) {
  Pipe& out = pipes.out;
  Pipe& err = pipes.err;
  Pipe& in = pipes.in;
  size_t stdin_written = 0;
  if (command.stdin_data.empty()) in.Close(1);
  ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);

  const bool limited = command.timeout.count() > 0;
  const auto deadline = std::chrono::steady_clock::now() + scaled_timeout;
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
    int r = ::poll(fds, n, PollWaitMs(limited, killed, deadline));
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
  return killed;
}

// Waits for the child and records how it ended. Whatever the command left behind in its group
// goes with it once the limit ran out.
void Reap(pid_t pid, bool killed, CommandResult& result) {
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(ws)) {
    result.exit_code = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    result.term_signal = WTERMSIG(ws);
  }
  if (killed) ::kill(-pid, SIGKILL);
}

}  // namespace

ProcessRunner::ProcessRunner(Clock& clock) : clock_(clock) { ::signal(SIGPIPE, SIG_IGN); }

Result<CommandResult> ProcessRunner::Run(const Command& command) {
  if (command.argv.empty() || command.argv[0].empty()) {
    return Fail(ErrorKind::kInvalidArgument, "exec: no command");
  }
  const bool separate = command.output == Command::Output::kSeparate;
  ChildPipes pipes;
  if (!pipes.out.Open() || (separate && !pipes.err.Open()) || !pipes.in.Open() ||
      !pipes.status.Open()) {
    return Fail(ErrorKind::kIo, "pipe: " + ErrnoText(errno));
  }
  auto pid = Spawn(command, pipes, separate);
  if (!pid) return std::unexpected(std::move(pid.error()));
  CommandResult result;
  const bool killed = PumpOutput(*pid, command, pipes, clock_.Scaled(command.timeout), result);
  Reap(*pid, killed, result);
  return result;
}

}  // namespace keelbox::core
