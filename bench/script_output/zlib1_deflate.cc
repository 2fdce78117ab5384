// Deflates standard input at zlib level 1 and discards the result: the reference the script
// runner's output capture is measured against. Prints the compressed size.
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <vector>

int main() {
  z_stream z{};
  if (deflateInit(&z, 1) != Z_OK) return 1;
  std::vector<unsigned char> in(128 * 1024);
  std::vector<unsigned char> out(256 * 1024);
  unsigned long long compressed = 0;
  int flush = Z_NO_FLUSH;
  do {
    const ssize_t n = ::read(0, in.data(), in.size());
    if (n < 0) return 1;
    flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      compressed += out.size() - z.avail_out;
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  std::printf("%llu\n", compressed);
  return 0;
}
