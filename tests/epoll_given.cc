// Runs a command with an epoll descriptor in place of one of its
// descriptors, as a parent that leaks one passes it on: the descriptor
// watches many pipes, whose read ends it is given too, so that what /proc
// tells of it runs long.
//
//   epoll_given DESCRIPTOR PIPES COMMAND [ARGUMENT...]
#include <sys/epoll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: epoll_given DESCRIPTOR PIPES COMMAND [ARGUMENT...]\n", stderr);
    return 2;
  }
  const int descriptor = std::atoi(argv[1]);
  const int pipes = std::atoi(argv[2]);
  const int watcher = epoll_create1(0);
  if (watcher < 0) {
    std::perror("epoll_create1");
    return 1;
  }
  for (int i = 0; i < pipes; ++i) {
    int ends[2];
    epoll_event event{};
    event.events = EPOLLIN;
    if (pipe(ends) != 0 || epoll_ctl(watcher, EPOLL_CTL_ADD, ends[0], &event) != 0) {
      std::perror("watching a pipe");
      return 1;
    }
    // A pipe stays watched only while its read end is open somewhere: the
    // command is given that end too.
    close(ends[1]);
  }
  if (dup2(watcher, descriptor) < 0) {
    std::perror("dup2");
    return 1;
  }
  execvp(argv[3], argv + 3);
  std::perror(argv[3]);
  return 127;
}
