/*
 * Stop signals (SIGTERM, SIGINT) store their number in stopSignalReceived and write a byte to a
 * self-pipe, which waitForStopSignal polls. Crash signals write a text prepared in advance to the
 * log descriptor or the syslog socket, and always to stderr. They then restore the default action
 * and raise the signal again. installSignalHandlers must run first, because it prepares the texts
 * for the current log target and creates the pipe; restoreSignalHandlers undoes both.
 */
#include "ovusbd/server/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <initializer_list>

#include "ovusbd/base/coresettings.h"
#include "ovusbd/base/log.h"
#include "ovusbd/base/version.h"

std::atomic<int> stopSignalReceived{0};

namespace {

// Self-pipe: the stop handler writes one byte, the main thread polls the
// read end. Both ends close-on-exec; the write end never blocks.
int stopPipe[2] = {-1, -1};

// Crash texts, formatted when the handlers are installed: snprintf,
// strsignal and the logger's mutex are not async-signal-safe.
struct CrashText {
  // The signal this text is for. A length of 0 marks a text that could not be formatted, and the
  // handler then writes nothing for it.
  int signal;
  char text[256];
  size_t length;
};
// One entry per crash signal, in the order set by prepareCrashTexts.
CrashText crashTexts[4];

// Where the crash handler writes besides stderr: the -r stream's
// descriptor, or syslog's socket, or nowhere (QNAP: stderr only).
int crashLogFd = -1;
bool crashToSyslog = false;
char syslogTag[64];  // "ovusbd"

const char kSupportContact[] = "support@orvanta.example";

// Retries on EINTR and continues after a partial write; an error or a zero-byte write ends it
// silently.
void safeWrite(int fd, const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

size_t appendText(char* buffer, size_t used, size_t size, const char* text, size_t length) {
  // Truncates to the room left: with used 510, size 512 and length 5, only 2 bytes are copied.
  // Requires used <= size.
  if (used + length > size) length = size - used;
  memcpy(buffer + used, text, length);
  return used + length;
}

size_t appendNumber(char* buffer, size_t used, size_t size, unsigned long value) {
  char digits[24];
  size_t n = 0;
  // Digits are collected least significant first and copied back reversed: 1234 is gathered as
  // "4321" and written as "1234". The do-while writes "0" for zero.
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  while (n > 0 && used < size) buffer[used++] = digits[--n];
  return used;
}

// One syslog datagram on /dev/log, put together by hand: syslog() takes
// locks and allocates.
void crashToSyslogSocket(const CrashText& crash) {
  char record[512];
  size_t used = appendText(record, 0, sizeof record, "<11>", 4);  // LOG_USER | LOG_ERR
  used = appendText(record, used, sizeof record, syslogTag, strlen(syslogTag));
  used = appendText(record, used, sizeof record, "[", 1);
  used = appendNumber(record, used, sizeof record, static_cast<unsigned long>(getpid()));
  used = appendText(record, used, sizeof record, "]: ", 3);
  used = appendText(record, used, sizeof record, crash.text, crash.length);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The size includes the NUL, so the path is terminated.
  memcpy(address.sun_path, "/dev/log", sizeof "/dev/log");
  sendto(fd, record, used, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr*>(&address),
         sizeof address);
  close(fd);
}

void prepareCrashTexts() {
  const int signals[4] = {SIGILL, SIGBUS, SIGSEGV, SIGABRT};
  for (int i = 0; i < 4; i++) {
    CrashText& crash = crashTexts[i];
    crash.signal = signals[i];
    int n = snprintf(crash.text, sizeof crash.text,
                     "Orvanta %d.%d.%d caught signal %d (%s) and must exit. Sorry for the "
                     "inconvenience, please contact %s for help",
                     kVersionMajor, kVersionMinor, kVersionPatch, signals[i],
                     strsignal(signals[i]), kSupportContact);
    // snprintf returns the untruncated length, so a 300-character result is clamped to 255 and a
    // negative result to 0.
    crash.length = n < 0 ? 0 : static_cast<size_t>(n) >= sizeof crash.text ? sizeof crash.text - 1
                                                                            : static_cast<size_t>(n);
  }
  crashLogFd = -1;
  crashToSyslog = false;
  // logFile is read under the mutex here, outside any handler, so the crash handler never needs
  // the mutex.
  pthread_mutex_lock(&logMutex);
  FILE* stream = logFile;
  pthread_mutex_unlock(&logMutex);
  if (stream) {
    // The raw descriptor is written directly, bypassing the FILE buffer.
    crashLogFd = fileno(stream);
    if (crashLogFd == STDERR_FILENO) crashLogFd = -1;  // stderr gets the text anyway
  } else if (coreSettings().platformCode != kPlatformQnap) {
    crashToSyslog = true;
    char exe[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    // readlink does not NUL-terminate; on failure the tag becomes empty.
    exe[length < 0 ? 0 : length] = '\0';
    const char* slash = strrchr(exe, '/');
    const char* name = slash ? slash + 1 : exe;
    // The tag is cut to 63 characters to fit syslogTag.
    size_t nameLength = strnlen(name, sizeof syslogTag - 1);
    memcpy(syslogTag, name, nameLength);
    syslogTag[nameLength] = '\0';
  }
}

struct HandledSignal {
  int signal;
  const char* name;
  // checked decides whether a failed sigaction aborts installation; installed marks what has to be
  // undone.
  bool checked;
  bool installed;
};

}  // namespace

void stopSignalHandler(int signal) {
  // errno is saved and restored because write may change it under the interrupted code.
  int saved = errno;
  // The flag is set before the byte is written, so a waiter woken by the byte always sees it.
  stopSignalReceived = signal;
  if (stopPipe[1] >= 0) {
    char byte = 1;
    ssize_t ignored = write(stopPipe[1], &byte, 1);  // a full pipe already says "stop"
    (void)ignored;
  }
  errno = saved;
}

void crashSignalHandler(int signal) {
  const CrashText* crash = nullptr;
  for (const CrashText& c : crashTexts)
    if (c.signal == signal && c.length) crash = &c;
  if (crash) {
    if (crashLogFd >= 0) {
      safeWrite(crashLogFd, "LOG_ERR     ", 12);
      safeWrite(crashLogFd, crash->text, crash->length);
      safeWrite(crashLogFd, "\n", 1);
    } else if (crashToSyslog) {
      crashToSyslogSocket(*crash);
    }
    safeWrite(STDERR_FILENO, crash->text, crash->length);
    safeWrite(STDERR_FILENO, "\n", 1);
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  // The default action is restored before the signal is raised again, so the process ends by this
  // signal (for example with a core dump for SIGSEGV). The raised signal is delivered once the
  // handler returns, since the handled signal stays blocked while its handler runs.
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  kill(getpid(), signal);
}

bool installSignalHandlers() {
  prepareCrashTexts();
  // The pipe is made only once, and later calls reuse it. Non-blocking means the handler's write
  // never blocks and the drain loop ends when the pipe is empty.
  if (stopPipe[0] < 0 && pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    fprintf(stderr, "Error %d setting SIGTERM, %s", e, strerror(e));
    return false;
  }
  stopSignalReceived = 0;

  HandledSignal handled[] = {
      {SIGTERM, "SIGTERM", true, false}, {SIGINT, "SIGINT", true, false},
      {SIGILL, "SIGILL", false, false},  {SIGBUS, "SIGBUS", false, false},
      {SIGSEGV, "SIGSEGV", true, false}, {SIGABRT, "SIGABRT", true, false},
      {SIGPIPE, "SIGPIPE", true, false},
  };
  for (HandledSignal& h : handled) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    if (h.signal == SIGTERM) {
      // As signal() installs it: system calls restart after the handler.
      action.sa_handler = stopSignalHandler;
      // Only SIGTERM gets SA_RESTART. Under SIGINT, blocking calls fail with EINTR instead.
      action.sa_flags = SA_RESTART;
    } else if (h.signal == SIGINT) {
      action.sa_handler = stopSignalHandler;
    } else if (h.signal == SIGPIPE) {
      action.sa_handler = SIG_IGN;
    } else {
      action.sa_handler = crashSignalHandler;
    }
    if (sigaction(h.signal, &action, nullptr) == 0) {
      h.installed = true;
      continue;
    }
    // Failures for unchecked signals (SIGILL, SIGBUS) are ignored, and those signals stay marked
    // as not installed.
    if (!h.checked) continue;
    int e = errno;
    fprintf(stderr, "Error %d setting %s, %s", e, h.name, strerror(e));
    // Only the signals already installed are set back; the rest are left as they were.
    for (HandledSignal& back : handled)
      if (back.installed) signal(back.signal, SIG_DFL);
    return false;
  }
  return true;
}

void restoreSignalHandlers() {
  // These are the same seven signals listed in installSignalHandlers.
  for (int s : {SIGTERM, SIGINT, SIGILL, SIGBUS, SIGSEGV, SIGABRT, SIGPIPE}) signal(s, SIG_DFL);
  for (int& fd : stopPipe) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

int waitForStopSignal() {
  // The flag is tested before each poll, so a stop that came before the call skips the wait
  // entirely.
  while (!stopSignalReceived) {
    struct pollfd pfd = {stopPipe[0], POLLIN, 0};
    int n = poll(&pfd, 1, -1);
    // Any poll error other than EINTR ends the wait, and the function then returns the flag even
    // if it is still 0.
    if (n < 0 && errno != EINTR) break;
  }
  char drain[16];
  // Drains leftover bytes; on the non-blocking pipe, read fails once the pipe is empty, which ends
  // the loop.
  while (stopPipe[0] >= 0 && read(stopPipe[0], drain, sizeof drain) > 0) {
  }
  return stopSignalReceived;
}
