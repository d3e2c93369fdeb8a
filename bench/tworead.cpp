// The least any tool that reads its codebook can do when the codebook is at
// least as long as the data: one read of a data block and one of a key block
// of the same size, the XOR, one write, straight on the descriptors. It is a
// copy with one read more; padweave's streamed-codebook case is measured
// against it.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

namespace {

// The same block size as padweave, so that both make the same system calls.
constexpr std::size_t kBlock = std::size_t{256} * 1024;
alignas(64) unsigned char data[kBlock];
alignas(64) unsigned char key[kBlock];

// Reads until `length` bytes or the end; returns the count, or -1 on an error.
ssize_t readFully(int fd, unsigned char* buffer, std::size_t length) {
  std::size_t got = 0;
  while (got < length) {
    const ssize_t now = read(fd, buffer + got, length - got);
    if (now < 0) {
      return -1;
    }
    if (now == 0) {
      break;
    }
    got += static_cast<std::size_t>(now);
  }
  return static_cast<ssize_t>(got);
}

bool writeFully(int fd, const unsigned char* buffer, std::size_t length) {
  while (length > 0) {
    const ssize_t now = write(fd, buffer, length);
    if (now <= 0) {
      return false;
    }
    buffer += now;
    length -= static_cast<std::size_t>(now);
  }
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 4) {
    std::fputs("usage: tworead data codebook result (codebook at least as long as the data)\n",
               stderr);
    return 2;
  }
  const int dataFd = open(argv[1], O_RDONLY);
  const int keyFd = open(argv[2], O_RDONLY);
  const int resultFd = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (dataFd < 0 || keyFd < 0 || resultFd < 0) {
    std::fputs("tworead: cannot open a file\n", stderr);
    return 1;
  }
  for (;;) {
    const ssize_t got = readFully(dataFd, data, kBlock);
    if (got <= 0) {
      return got < 0 || close(resultFd) != 0 ? 1 : 0;
    }
    const std::size_t length = static_cast<std::size_t>(got);
    if (readFully(keyFd, key, length) != got) {
      std::fputs("tworead: the codebook is shorter than the data\n", stderr);
      return 1;
    }
    for (std::size_t i = 0; i < length; ++i) {
      data[i] ^= key[i];
    }
    if (!writeFully(resultFd, data, length)) {
      return 1;
    }
  }
}
