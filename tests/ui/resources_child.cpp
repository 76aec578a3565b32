// A child for the resources test: prints Resources::root() once at start and
// again for every line read on standard input.
#include "ui/resources.h"

#include <cstdio>
#include <iostream>
#include <string>

int main() {
  std::puts(qPrintable(sylvarin::Resources::root()));
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    std::puts(qPrintable(sylvarin::Resources::root()));
    std::fflush(stdout);
  }
  return 0;
}
