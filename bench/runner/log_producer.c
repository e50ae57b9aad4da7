/* Writes N lines of exactly 80 bytes (a 7-digit sequence number, 72 filler bytes, "\n") to
 * standard output through stdio, as fast as it can. N is the first argument (default 1000000). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  const long count = argc > 1 ? atol(argv[1]) : 1000000;
  static char buffer[1 << 16];
  setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  char line[81];
  memset(line, 'x', sizeof line);
  line[79] = '\n';
  for (long i = 1; i <= count; ++i) {
    long n = i;
    for (int d = 6; d >= 0; --d) {
      line[d] = (char)('0' + n % 10);
      n /= 10;
    }
    if (fwrite(line, 1, 80, stdout) != 80) return 1;
  }
  return fflush(stdout) == 0 ? 0 : 1;
}
