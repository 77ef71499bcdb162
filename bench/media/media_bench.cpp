// One photo decoded, scaled to a width and encoded as JPEG, again and again
// on the calling thread: images per second of OptimizeBuffer.
//
//   media_bench IN.jpg [WIDTH [SECONDS]]
//
// Prints "RESULT media_optimize_ips <images per second> <sizes>".
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "internal/media/optimizer.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: media_bench IN.jpg [WIDTH [SECONDS]]\n";
    return 1;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string bytes = s.str();
  nabix::media::OptimizerOptions opts;
  opts.max_width = argc > 2 ? std::stoi(argv[2]) : 1920;
  opts.max_height = 0;
  opts.quality = 82;
  const double seconds = argc > 3 ? std::stod(argv[3]) : 5;

  using Clock = std::chrono::steady_clock;
  int done = 0;
  nabix::media::OptimizeResult last;
  const auto start = Clock::now();
  double elapsed = 0;
  while (elapsed < seconds || done < 3) {
    auto out = nabix::media::OptimizeBuffer(bytes, "", opts);
    if (!out.ok()) {
      std::cerr << out.error().message() << "\n";
      return 1;
    }
    last = out->result;
    ++done;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  std::printf("RESULT media_optimize_ips %.3f %dx%d->%dx%d %d images in %.2fs\n", done / elapsed,
              last.original_width, last.original_height, last.final_width, last.final_height, done,
              elapsed);
  return 0;
}
