#include "bench/summary.h"

#include <cstdio>

#include "bench/samples.h"

namespace bench {

std::vector<summary_row> summary;

std::string show_time(double microseconds) { return us(microseconds); }
std::string show_count(double value) { return fmt("%.1f", value); }
std::string show_mib(double bytes) { return fmt("%.2f MiB", bytes / 1048576.0); }
std::string show_ratio(double value) { return fmt("%.2f", value); }

void print_summary(const context& c) {
  std::vector<std::string> columns = {"direct", c.minimal.name};
  for (const program& r : c.relays) columns.push_back(r.name);
  for (const program& v : c.variants) columns.push_back(v.name);
  std::printf("| figure |");
  for (const std::string& name : columns) std::printf(" %s |", name.c_str());
  for (const program& r : c.relays)
    std::printf(" %s / %s |", r.name.c_str(), c.minimal.name.c_str());
  for (std::size_t i = 1; i < c.relays.size(); ++i) {
    std::printf(" %s / %s |", c.relays[0].name.c_str(), c.relays[i].name.c_str());
  }
  std::printf("\n|---|");
  for (std::size_t i = 0; i < columns.size() + 2 * c.relays.size() - 1; ++i)
    std::printf("---|");
  std::printf("\n");
  auto ratio = [](const summary_row& row, const std::string& a, const std::string& b) {
    if (!row.ratios || !row.value.count(a) || !row.value.count(b) ||
        row.value.at(b) == 0) {
      return std::string("-");
    }
    return fmt("%.2f", row.value.at(a) / row.value.at(b));
  };
  for (const summary_row& row : summary) {
    std::printf("| %s |", row.figure.c_str());
    for (const std::string& name : columns) {
      std::printf(" %s |",
                  row.value.count(name) ? row.show(row.value.at(name)).c_str() : "-");
    }
    for (const program& r : c.relays)
      std::printf(" %s |", ratio(row, r.name, c.minimal.name).c_str());
    for (std::size_t i = 1; i < c.relays.size(); ++i) {
      std::printf(" %s |", ratio(row, c.relays[0].name, c.relays[i].name).c_str());
    }
    std::printf("\n");
  }
}

}  // namespace bench
