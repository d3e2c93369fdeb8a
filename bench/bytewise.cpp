// The conversion done the slow, obvious way, one byte per stdio call and a
// reposition whenever the codebook runs out: the baseline that padweave's
// block conversion is measured against, and a second opinion on its output.
#include <cstdio>

int main(int argc, char* argv[]) {
  if (argc != 4) {
    std::fputs("usage: bytewise data codebook result\n", stderr);
    return 2;
  }
  std::FILE* data = std::fopen(argv[1], "rb");
  std::FILE* code = std::fopen(argv[2], "rb");
  std::FILE* result = std::fopen(argv[3], "wb");
  if (data == nullptr || code == nullptr || result == nullptr) {
    std::fputs("bytewise: cannot open a file\n", stderr);
    return 1;
  }
  unsigned char byte = 0;
  unsigned char key = 0;
  while (std::fread(&byte, 1, 1, data) == 1) {
    if (std::fread(&key, 1, 1, code) != 1) {
      std::fseek(code, 0, SEEK_SET);
      if (std::fread(&key, 1, 1, code) != 1) {
        std::fputs("bytewise: empty codebook\n", stderr);
        return 1;
      }
    }
    byte = static_cast<unsigned char>(byte ^ key);
    std::fwrite(&byte, 1, 1, result);
  }
  const bool failed = std::ferror(data) || std::fclose(result) != 0;
  std::fclose(data);
  std::fclose(code);
  return failed ? 1 : 0;
}
