// The table printer: reads the ROW and NOTE lines that the benchmark programs
// print (from the files named, or standard input) and writes one Markdown
// table with the ratio ours / baseline and whether each target is met,
// headed by this machine's core count.
//
//   bench_table rows.tsv > results.md
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct row {
  std::string figure, unit, target;
  double ours = 0, baseline = -1;
};

std::string format(double v, const std::string& unit) {
  char b[64];
  if (unit == "/s") {
    if (v >= 1e6) {
      std::snprintf(b, sizeof b, "%.2f M/s", v / 1e6);
    } else if (v >= 1e3) {
      std::snprintf(b, sizeof b, "%.1f k/s", v / 1e3);
    } else {
      std::snprintf(b, sizeof b, "%.0f /s", v);
    }
  } else if (unit == "us") {
    if (v >= 1000) {
      std::snprintf(b, sizeof b, "%.2f ms", v / 1000);
    } else {
      std::snprintf(b, sizeof b, v < 10 ? "%.2f µs" : "%.1f µs", v);
    }
  } else if (unit == "B") {
    if (v >= 1024 * 1024) {
      std::snprintf(b, sizeof b, "%.2f MiB", v / (1024 * 1024));
    } else if (v >= 1024) {
      std::snprintf(b, sizeof b, "%.1f KiB", v / 1024);
    } else {
      std::snprintf(b, sizeof b, "%.0f B", v);
    }
  } else {
    std::snprintf(b, sizeof b, "%.4g %s", v, unit.c_str());
  }
  return b;
}

struct verdict {
  std::string target = "—", met = "—";
};

verdict judge(const row& r) {
  verdict v;
  if (r.target.empty()) return v;
  auto at = r.target.find_first_of("<>");
  if (at == std::string::npos || at + 2 > r.target.size()) return v;
  std::string subject = r.target.substr(0, at);
  bool atMost = r.target[at] == '<';
  double limit = std::strtod(r.target.c_str() + at + 2, nullptr);
  double value = 0;
  bool have = r.ours > 0;
  if (subject == "ratio") {
    char b[32];
    std::snprintf(b, sizeof b, "%s %gx", atMost ? "≤" : "≥", limit);
    v.target = b;
    have = have && r.baseline > 0;
    if (have) value = r.ours / r.baseline;
  } else {
    v.target = std::string(atMost ? "≤ " : "≥ ") + format(limit, r.unit);
    value = r.ours;
  }
  if (!have) {
    v.met = "no result";
  } else {
    v.met = (atMost ? value <= limit : value >= limit) ? "yes" : "**no**";
  }
  return v;
}

std::string cpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) == 0) {
      auto colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown CPU";
}

void readRows(std::istream& in, std::vector<row>& rows, std::vector<std::string>& notes) {
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, '\t')) f.push_back(field);
    if (f.size() >= 2 && f[0] == "NOTE") notes.push_back(f[1]);
    if (f.size() < 5 || f[0] != "ROW") continue;
    row r;
    r.figure = f[1];
    r.ours = std::strtod(f[2].c_str(), nullptr);
    r.baseline = std::strtod(f[3].c_str(), nullptr);
    r.unit = f[4];
    if (f.size() > 5) r.target = f[5];
    rows.push_back(r);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<row> rows;
  std::vector<std::string> notes;
  if (argc < 2) {
    readRows(std::cin, rows, notes);
  }
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i]);
    readRows(in, rows, notes);
  }
  std::cout << "Machine: " << sysconf(_SC_NPROCESSORS_ONLN) << " cores (" << cpuModel() << ")\n\n";
  std::cout << "| figure | ours | baseline | ratio | target | met |\n";
  std::cout << "|---|---:|---:|---:|---|---|\n";
  for (const row& r : rows) {
    verdict v = judge(r);
    std::string ours = r.ours > 0 ? format(r.ours, r.unit) : "failed";
    std::string base = r.baseline > 0 ? format(r.baseline, r.unit) : "—";
    std::string ratio = "—";
    if (r.ours > 0 && r.baseline > 0) {
      char b[32];
      std::snprintf(b, sizeof b, "%.2f", r.ours / r.baseline);
      ratio = b;
    }
    std::cout << "| " << r.figure << " | " << ours << " | " << base << " | " << ratio << " | "
              << v.target << " | " << v.met << " |\n";
  }
  if (!notes.empty()) {
    std::cout << "\n";
    for (const auto& n : notes) std::cout << "- " << n << "\n";
  }
  return 0;
}
