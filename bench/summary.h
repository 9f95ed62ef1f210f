// The closing table of the process benchmark: every figure of the run, one
// row each, one column per program, with the ratios between them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "bench/context.h"

namespace bench {

// One figure: a value per program (by name), "direct" and "minimal" included.
struct summary_row {
  std::string figure;
  std::string (*show)(double);
  std::map<std::string, double> value;
  bool ratios;  // whether ratios between the programs mean anything
};

// The rows so far, in the order the scenarios ran.
extern std::vector<summary_row> summary;

std::string show_time(double microseconds);
std::string show_count(double value);
std::string show_mib(double bytes);
std::string show_ratio(double value);

// Every row, each relay also as a ratio to the minimal forwarder and the
// relay under test as a ratio to each relay it is compared with.
void print_summary(const context& c);

}  // namespace bench
