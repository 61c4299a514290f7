#include "app/password_prompt.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

const char kPrompt[] = "Enter password: ";
const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The terminal as it was, for a signal that ends the process mid-prompt.
int terminalFd = -1;
struct termios savedTerminal;

void RestoreTerminalAndDie(int signalNumber) {
  ::tcsetattr(terminalFd, TCSAFLUSH, &savedTerminal);
  ::signal(signalNumber, SIG_DFL);
  ::raise(signalNumber);
}

// Bytes up to a line end or the end of input, into buffer; the count, or -1.
ssize_t ReadLine(int fd, char* buffer, size_t size) {
  size_t used = 0;
  while (used < size) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0 || c == '\n') break;
    buffer[used++] = c;
  }
  return static_cast<ssize_t>(used);
}

}  // namespace

bool AskPassword(std::string* password, std::string* reason) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 || ::tcgetattr(fd, &savedTerminal) != 0) {
    if (fd >= 0) ::close(fd);
    *reason = "no terminal";
    return false;
  }
  terminalFd = fd;
  struct sigaction restoring {}, previous[sizeof kEndingSignals / sizeof kEndingSignals[0]];
  restoring.sa_handler = RestoreTerminalAndDie;
  sigemptyset(&restoring.sa_mask);
  for (size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i) {
    ::sigaction(kEndingSignals[i], &restoring, &previous[i]);
  }
  struct termios quiet = savedTerminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  quiet.c_lflag |= ICANON;
  // Echo goes off before the prompt shows: flushing after it would drop what
  // a quick typist (or a program at the terminal) already answered.
  bool ok = ::tcsetattr(fd, TCSAFLUSH, &quiet) == 0 &&
            ::write(fd, kPrompt, sizeof kPrompt - 1) == static_cast<ssize_t>(sizeof kPrompt - 1);
  // A canonical terminal line holds at most 4096 bytes.
  char line[4096];
  const ssize_t length = ok ? ReadLine(fd, line, sizeof line) : -1;
  if (length < 0) {
    *reason = std::strerror(errno);
    ok = false;
  } else {
    password->assign(line, static_cast<size_t>(length));
  }
  volatile char* bytes = line;
  for (size_t i = 0; i < sizeof line; ++i) bytes[i] = 0;
  ::tcsetattr(fd, TCSAFLUSH, &savedTerminal);
  // The line end typed was not echoed; a terminal that takes no more output
  // does not make the password wrong.
  const ssize_t ignored = ::write(fd, "\n", 1);
  (void)ignored;
  for (size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i) {
    ::sigaction(kEndingSignals[i], &previous[i], nullptr);
  }
  terminalFd = -1;
  ::close(fd);
  return ok;
}
