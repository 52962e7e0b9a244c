// velbrook-myp-extract: entries of a client MYP archive by key or path (see
// myp_extract_command.h).
#include <iostream>

#include "tools/extraction/myp_extract_command.h"
#include "tools/extraction/tool_support.h"

int main(int argc, char** argv) {
  namespace tools = velbrook::extraction_tools;
  return tools::run_command("velbrook-myp-extract", [&] {
    return tools::run_myp_extract(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                  std::cerr, tools::progress_line("targets"));
  });
}
