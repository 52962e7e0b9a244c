// Inputs shared by the benchmark programs: realistic bridge logs built from the fixture snapshot.
#pragma once

#include <string>

namespace velbrook::bench {

// The fixture snapshot with its sequence, hash and a few values changed per index, as the addon
// would write them over a long session: distinct lines of realistic size and shape.
std::string snapshot_line(int index);

// A log of at least target_bytes of distinct snapshot lines with the text log prefix, written in
// UTF-8 with LF endings; generated once per path and reused when it exists at that size.
std::string realistic_log(const std::string& path, std::size_t target_bytes);

// Sends standard output to /dev/null while it lives: a running watcher writes its poll record
// there every cycle, which would bury a benchmark's own result line.
class QuietStdout {
 public:
  QuietStdout();
  ~QuietStdout();
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_;
};

}  // namespace velbrook::bench
